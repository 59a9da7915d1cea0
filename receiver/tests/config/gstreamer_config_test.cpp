// GStreamer set-up happens once per process, so every case runs this
// executable again as a child (`--child ...`) in a fresh process with the
// environment and working directory of the case, and reads its report.
#include "corvane/config/gstreamer_config.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "corvane/logging/logging.hpp"
#include "kvo_testing/child_process.hpp"
#include "kvo_testing/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// Child side: apply the configuration given on the command line, report.

int run_child(int argc, char** argv) {
  // This stays empty when no arguments follow --child, so init_gstreamer gets no section at all.
  // Any argument, even --section alone, first creates a default section.
  std::optional<corvane::GStreamerConfiguration> configuration;
  // argv[0] is the executable and argv[1] is --child, so options start at index 2.
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    // Returns the part of the argument after its prefix, for example "4" from "--gst-debug=4".
    auto value = [&](std::string_view prefix) { return arg.substr(prefix.size()); };
    if (!configuration) configuration.emplace();
    // Only makes the section present, with every field unset.
    if (arg == "--section") {
    } else if (arg.starts_with("--gst-debug=")) {
      configuration->gst_debug = value("--gst-debug=");
    } else if (arg.starts_with("--no-color=")) {
      // Only the exact text 1 turns colour off; any other value stores false.
      configuration->gst_debug_no_color = value("--no-color=") == "1";
    } else if (arg.starts_with("--debug-file=")) {
      configuration->gst_debug_file = value("--debug-file=");
    } else if (arg == "--debug-file-nul") {
      // The explicit length of 10 keeps the embedded NUL, which a plain C string literal would cut
      // off. This gives a path the system refuses.
      configuration->gst_debug_file = std::string("debug\0.log", 10);
    } else {
      // Exit code 2 makes the parent's status check fail, so unknown options are not silently
      // ignored.
      std::cerr << "unknown child argument " << arg << "\n";
      return 2;
    }
  }

  // Created before init_gstreamer, so the records it holds afterwards, printed below, include
  // those logged during initialisation.
  corvane::log::Capture capture;
  auto result = corvane::init_gstreamer(configuration);
  if (result)
    std::cout << "result=ok\n";
  else
    std::cout << "error=" << result.error().message() << "\n";
  // GStreamer's actual state is reported whether or not the call succeeded, so failure cases can
  // check that nothing was initialised.
  std::cout << "initialized=" << (gst_is_initialized() ? 1 : 0) << "\n";
  std::cout << "threshold=" << static_cast<int>(gst_debug_get_default_threshold()) << "\n";
  std::cout << "colored=" << (gst_debug_is_colored() ? 1 : 0) << "\n";
  // Read from the process environment, where init_gstreamer may have placed the configured file
  // path.
  const char* file = std::getenv("GST_DEBUG_FILE");
  std::cout << "debug_file=" << (file ? file : "<unset>") << "\n";
  for (const auto& r : capture.records())
    std::cout << "log=" << static_cast<int>(r.level) << "|" << r.target << "|" << r.message << "\n";
  return 0;
}

// ---------------------------------------------------------------------------
// Parent side.

struct Report {
  std::map<std::string, std::string> values;  // first occurrence of each key
  std::vector<std::string> logs;              // "<level>|<target>|<message>"

  // A missing key yields "<missing>", so an absent line fails EXPECT_EQ with a readable value
  // instead of throwing.
  std::string operator[](const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? "<missing>" : it->second;
  }
  // Substring search across all records, used to check that a message was or was not logged.
  bool logged(std::string_view needle) const {
    for (const auto& l : logs)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
};

// /proc/self/exe resolves to the running test binary on Linux, so that binary can be started again
// as a child.
fs::path self_path() { return fs::read_symlink("/proc/self/exe"); }

// Runs `exe --child args...` in `cwd` with this process's environment minus
// the GStreamer debug variables, plus `env`. Bounded by 120 s.
Report run_child_process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                         const fs::path& cwd, const fs::path& exe = self_path()) {
  kvo_testing::ChildOptions options;
  options.argv = {exe.string(), "--child"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  std::vector<std::string> extra;
  for (const auto& [name, value] : env) extra.push_back(name + "=" + value);
  // The predicate picks the variables to drop from the inherited environment: the three debug
  // variables and any name the case sets. The case's own values are then added back through extra.
  options.environment = kvo_testing::inherited_environment(
      [&](std::string_view name) {
        return name == "GST_DEBUG" || name == "GST_DEBUG_NO_COLOR" || name == "GST_DEBUG_FILE" ||
               env.contains(std::string(name));
      },
      extra);
  options.working_directory = cwd;
  options.out = kvo_testing::Redirect::capture();
  options.err = kvo_testing::Redirect::null();  // GStreamer's own debug output
  // Returns after the child exits or after 120 seconds, with its captured standard output and exit
  // status.
  const auto run = kvo_testing::ChildProcess::run(options, std::chrono::seconds(120));
  const std::string& text = run.out;
  // EXPECT rather than ASSERT, so the report is still parsed and the case's fields still compared.
  EXPECT_TRUE(run.status.exited() && run.status.code() == 0) << "child status " << run.status.raw << "\n" << text;

  Report report;
  std::size_t start = 0;
  // Splits the output on newlines; a last line without a newline is still taken.
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // The value is everything after the first '=', so an error message containing '=' stays whole.
    auto key = line.substr(0, eq), value = line.substr(eq + 1);
    // Log lines can repeat and are kept in order. For other keys emplace keeps the first
    // occurrence and never overwrites it.
    if (key == "log")
      report.logs.push_back(value);
    else
      report.values.emplace(key, value);
  }
  return report;
}

using kvo_testing::TempDir;

// GStreamer's built-in default threshold, expected whenever neither the configuration nor a usable
// GST_DEBUG sets one.
constexpr int default_threshold = GST_LEVEL_DEFAULT;

TEST(InitGstreamer, InitializesAndLogsVersionWithoutSection) {
  TempDir dir;
  // No arguments, so init_gstreamer receives no section.
  auto report = run_child_process({}, {}, dir.path());
  EXPECT_EQ(report["result"], "ok");
  EXPECT_EQ(report["initialized"], "1");
  EXPECT_EQ(report["threshold"], std::to_string(default_threshold));
  EXPECT_EQ(report["colored"], "1");
  EXPECT_EQ(report["debug_file"], "<unset>");
  ASSERT_EQ(report.logs.size(), 1u);  // nothing new next to the executable
  EXPECT_EQ(report.logs[0], "3|corvane::gstreamer_config|Initialized GStreamer " + std::to_string(GST_VERSION_MAJOR) +
                                "." + std::to_string(GST_VERSION_MINOR) + "." + std::to_string(GST_VERSION_MICRO));
}

// Threshold and colour: the configuration applies only while the
// environment does not carry the variable (an empty value counts as set).
struct DebugCase {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string threshold;
  std::string colored;
};

TEST(InitGstreamer, DebugThresholdAndColourPrecedence) {
  // For example, GST_DEBUG=2 in the environment overrides --gst-debug=4 and gives threshold 2. An
  // empty GST_DEBUG also overrides it and leaves the default threshold, because an empty value
  // still counts as set.
  const std::vector<DebugCase> cases = {
      {"configured threshold", {"--gst-debug=4"}, {}, "4", "1"},
      {"empty GST_DEBUG wins", {"--gst-debug=4"}, {{"GST_DEBUG", ""}}, std::to_string(default_threshold), "1"},
      {"GST_DEBUG from environment", {"--gst-debug=4"}, {{"GST_DEBUG", "2"}}, "2", "1"},
      {"no colour true", {"--no-color=1"}, {}, std::to_string(default_threshold), "0"},
      {"no colour false", {"--no-color=0"}, {}, std::to_string(default_threshold), "1"},
      {"environment no colour wins",
       {"--no-color=0"},
       {{"GST_DEBUG_NO_COLOR", ""}},
       std::to_string(default_threshold),
       "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own working directory and child process, so no GStreamer state carries
    // over between cases.
    TempDir dir;
    auto report = run_child_process(c.args, c.env, dir.path());
    EXPECT_EQ(report["result"], "ok");
    EXPECT_EQ(report["threshold"], c.threshold);
    EXPECT_EQ(report["colored"], c.colored);
  }
}

TEST(InitGstreamer, ConfiguredDebugFileGetsDirectoryAndVariable) {
  TempDir dir;
  // The relative path resolves against the child's working directory, the temporary directory.
  auto report = run_child_process({"--gst-debug=4", "--debug-file=logs/gst/debug.log"}, {}, dir.path());
  EXPECT_EQ(report["result"], "ok");
  EXPECT_EQ(report["debug_file"], "logs/gst/debug.log");
  // Both missing directory levels, logs and gst, must have been created before GStreamer opened
  // the file.
  EXPECT_TRUE(fs::is_directory(dir.path() / "logs/gst"));
  // GStreamer's initialisation opened the file and wrote its INFO lines there.
  ASSERT_TRUE(fs::exists(dir.path() / "logs/gst/debug.log"));
  EXPECT_GT(fs::file_size(dir.path() / "logs/gst/debug.log"), 0u);
}

TEST(InitGstreamer, EnvironmentDebugFileWinsAndGetsItsDirectory) {
  TempDir dir;
  auto report =
      run_child_process({"--debug-file=cfg/b/debug.log"}, {{"GST_DEBUG_FILE", "env/a/debug.log"}}, dir.path());
  EXPECT_EQ(report["result"], "ok");
  EXPECT_EQ(report["debug_file"], "env/a/debug.log");
  EXPECT_TRUE(fs::is_directory(dir.path() / "env/a"));
  // When the environment wins, the configured path's directory is never created.
  EXPECT_FALSE(fs::exists(dir.path() / "cfg"));
}

TEST(InitGstreamer, DebugFileWithoutDirectoryOrNotUnicode) {
  {
    TempDir dir;
    auto report = run_child_process({"--debug-file=debug.log"}, {}, dir.path());
    EXPECT_EQ(report["result"], "ok");
    EXPECT_EQ(report["debug_file"], "debug.log");
  }
  {
    // Not UTF-8: left to GStreamer, nothing created by us.
    TempDir dir;
    // \xff makes the path invalid UTF-8. fs::is_empty then confirms that nothing was created in
    // the working directory.
    auto report = run_child_process({}, {{"GST_DEBUG_FILE", "bad\xff/x/debug.log"}}, dir.path());
    EXPECT_EQ(report["result"], "ok");
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

TEST(InitGstreamer, FailuresEndBeforeInitialisation) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string error;
    std::string debug_file;
  };
  const std::vector<Case> cases = {
      {"configured directory blocked by a file",
       {"--debug-file=blocker/sub/debug.log"},
       {},
       "Not a directory (os error 20)",
       "<unset>"},
      {"environment directory blocked by a file",
       {"--section"},
       {{"GST_DEBUG_FILE", "blocker/sub/debug.log"}},
       "Not a directory (os error 20)",
       "blocker/sub/debug.log"},
      {"value the system refuses", {"--debug-file-nul"}, {}, "Invalid argument (os error 22)", "<unset>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A regular file named blocker makes blocker/sub impossible to create, which gives the "Not a
    // directory" error.
    std::ofstream(dir.path() / "blocker") << "x";
    auto report = run_child_process(c.args, c.env, dir.path());
    EXPECT_EQ(report["error"], c.error);
    EXPECT_EQ(report["initialized"], "0");
    // A path from the environment stays visible there. A configured path is not exported when
    // setup fails.
    EXPECT_EQ(report["debug_file"], c.debug_file);
    EXPECT_FALSE(report.logged("Initialized"));
  }
}

// A plug-in next to the executable is reported when the scan adds it; when
// the registry already holds it (here: loaded at initialisation through
// GST_PLUGIN_PATH) the scan changes nothing and there is no line. The
// directory name needs debug-form escaping.
TEST(AddLocalPlugins, LogsOnlyWhenTheRegistryChanged) {
  TempDir root;
  // The quote and backslash in the directory name exercise the escaping of the path in the log
  // line.
  const auto dir = root / "plug \"in\" \\dir";
  fs::create_directories(dir);
  auto exe = dir / "child";
  // The copied binary runs from the plug-in's directory, so the plug-in counts as next to the
  // executable.
  fs::copy_file(self_path(), exe);
  fs::copy_file(KVO_TEST_PLUGIN_PATH, dir / fs::path(KVO_TEST_PLUGIN_PATH).filename());
  TempDir cwd;
  // A fresh registry of the system's plug-ins would take minutes to build
  // under a sanitizer; an empty system path keeps it to the test's own.
  TempDir no_plugins;
  // Both runs point GST_REGISTRY at the same file in the shared working directory, so the second
  // run sees the registry the first one wrote.
  std::map<std::string, std::string> env{{"GST_REGISTRY", (cwd.path() / "registry.bin").string()},
                                         {"GST_PLUGIN_SYSTEM_PATH_1_0", no_plugins.path().string()}};

  auto added = run_child_process({}, env, cwd.path(), exe);
  EXPECT_EQ(added["result"], "ok");
  ASSERT_EQ(added.logs.size(), 2u);
  // In the debug form each '"' becomes \" and each '\' becomes \\, and the whole path is wrapped
  // in quotes.
  EXPECT_EQ(added.logs[1], "4|corvane::gstreamer_config|Add plugins from \"" + dir.parent_path().string() +
                               "/plug \\\"in\\\" \\\\dir\"");

  // This time the plug-in is loaded at initialisation, so the later scan adds nothing new.
  env.emplace("GST_PLUGIN_PATH", dir.string());
  auto known = run_child_process({}, env, cwd.path(), exe);
  EXPECT_EQ(known["result"], "ok");
  EXPECT_FALSE(known.logged("Add plugins from"));
}

}  // namespace

int main(int argc, char** argv) {
  // The child check comes before InitGoogleTest, so gtest never parses the child's arguments.
  if (argc >= 2 && std::strcmp(argv[1], "--child") == 0) return run_child(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
