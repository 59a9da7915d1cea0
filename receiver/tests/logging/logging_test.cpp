// init_logging installs the process-wide facility once per process, so each
// case runs in a child process of its own (GoogleTest's death-test machinery)
// and reports a failed expectation through its exit status and stderr.
#include "corvane/logging/logging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <glib-object.h>

#include "corvane/runtime/panic.hpp"
#include "kvo_testing/temp_dir.hpp"
#include "logging_internal.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::init_logging;
using corvane::LogConfiguration;
using testing::HasSubstr;

// Reads the whole file as raw bytes into a string, unchanged.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Directories made by the child, removed before it exits.
std::vector<kvo_testing::TempDir>& child_dirs() {
  // This function-local static keeps each TempDir alive until run_child clears it. That clear must
  // be explicit, because std::_Exit runs no static destructors.
  static std::vector<kvo_testing::TempDir> dirs;
  return dirs;
}

// Each call adds a TempDir to child_dirs, which owns it, and returns its path.
fs::path make_temp_dir() { return child_dirs().emplace_back("kvo-logging").path(); }

// Standard output of the child goes to a file the scenario can read back.
class StdoutToFile {
 public:
  // Points descriptor 1 at a fresh file for the rest of the child, so anything written to standard
  // output lands there. The temporary descriptor is closed only after dup2 has copied it.
  StdoutToFile() : path_(make_temp_dir() / "stdout") {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::close(fd);
  }
  std::string text() const { return read_file(path_); }

 private:
  fs::path path_;
};

// A null value removes the variable, so a case can test the unset path. setenv with 1 overwrites
// any existing value.
void set_env(const char* name, const char* value) {
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

// Runs in the child: an empty result is success, anything else the failure.
[[noreturn]] void run_child(const std::function<std::string()>& scenario) {
  std::string failure;
  // An exception from the scenario counts as a failure carrying its message. The failure text goes
  // to stderr, where the parent's log shows it, and exit code 1 makes EXPECT_EXIT fail.
  try {
    failure = scenario();
  } catch (const std::exception& e) {
    failure = std::string("exception: ") + e.what();
  }
  child_dirs().clear();
  if (!failure.empty()) {
    std::fputs(("\nCHILD FAILURE: " + failure + "\n").c_str(), stderr);
    std::_Exit(1);
  }
  std::fflush(stderr);
  std::_Exit(0);
}

// The threadsafe style starts the child by re-running the test binary rather than a plain fork.
// Each scenario must exit with code 0, and the child's stderr must satisfy the given matcher.
#define EXPECT_SCENARIO(scenario, stderr_matcher)                                 \
  do {                                                                            \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                               \
    EXPECT_EXIT(run_child(scenario), testing::ExitedWithCode(0), stderr_matcher); \
  } while (false)

// An empty string means the condition held; otherwise `what` becomes the failure text.
std::string check(bool ok, const std::string& what) { return ok ? "" : what; }

// Regex for the timestamp: date, time with exactly six fractional digits, then Z.
const std::string kTimestamp = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)";

TEST(InitLogging, DefaultsToColouredInfoOnStandardOutput) {
  EXPECT_SCENARIO(([] {
                    set_env("KVO_LOG", nullptr);
                    set_env("NO_COLOR", nullptr);
                    StdoutToFile out;
                    auto result = init_logging(std::nullopt, std::nullopt);
                    if (!result) return "init failed: " + result.error().message();
                    // The success value holds an optional guard, which must be empty when logging
                    // goes only to standard output.
                    if (result->has_value()) return std::string("a guard for standard output");
                    corvane::log::debug("kvo_corvane", "hidden");
                    corvane::log::info("kvo_corvane", "shown {}", 1);
                    const auto text = out.text();
                    // Exact match of the whole output. The init line from corvane::logging comes
                    // first, the Debug call is dropped at the default Info level, and the {}
                    // argument is filled in as 1.
                    const std::regex layout("\x1b\\[2m" + kTimestamp +
                                            "\x1b\\[0m \x1b\\[32m INFO\x1b\\[0m ThreadId\\(01\\) "
                                            "\x1b\\[2mcorvane::logging:\x1b\\[0m Logging initialized\n"
                                            "\x1b\\[2m" +
                                            kTimestamp +
                                            "\x1b\\[0m \x1b\\[32m INFO\x1b\\[0m ThreadId\\(01\\) "
                                            "\x1b\\[2mkvo_corvane:\x1b\\[0m shown 1\n");
                    return check(std::regex_match(text, layout), "stdout was: " + text);
                  }),
                  testing::_);
}

TEST(InitLogging, PlainLinesWithNoColorAndConfiguredLevel) {
  // NO_COLOR only counts when non-empty.
  for (const char* no_color : {"1", ""}) {
    SCOPED_TRACE(no_color);
    EXPECT_SCENARIO(([no_color] {
                      set_env("KVO_LOG", nullptr);
                      set_env("NO_COLOR", no_color);
                      StdoutToFile out;
                      // The level text is case-insensitive, so "Debug" enables Debug but still
                      // drops Trace.
                      auto result = init_logging(LogConfiguration{"Debug", std::nullopt}, std::nullopt);
                      if (!result) return "init failed: " + result.error().message();
                      corvane::log::debug("corvane::x", "debug line");
                      corvane::log::trace("corvane::x", "trace line");
                      // The expected layout requires this other thread's line to carry the next
                      // number, 02.
                      std::thread([] { corvane::log::warn("corvane::y", "other thread"); }).join();
                      const auto text = out.text();
                      const bool coloured = text.find('\x1b') != std::string::npos;
                      // With NO_COLOR set to "1" the output must be plain; with an empty value it
                      // must be coloured. The coloured variant checks only that escapes appear.
                      if (coloured != (*no_color == '\0')) return "colour mismatch: " + text;
                      if (coloured) return std::string();
                      const std::regex layout(kTimestamp +
                                              "  INFO ThreadId\\(01\\) corvane::logging: Logging initialized\n" +
                                              kTimestamp + " DEBUG ThreadId\\(01\\) corvane::x: debug line\n" +
                                              kTimestamp + "  WARN ThreadId\\(02\\) corvane::y: other thread\n");
                      return check(std::regex_match(text, layout), "stdout was: " + text);
                    }),
                    testing::_);
  }
}

TEST(InitLogging, FilterDecidesWhatIsWritten) {
  struct Case {
    const char* kvo_log;
    const char* level;
    const char* expected;  // messages written, in order
  };
  // Each case logs: info corvane::logging (the init line), trace corvane::streaming_session,
  // warn kvo_corvane, error kvo_corvane.
  const std::vector<Case> cases{
      {nullptr, "warn", "warn;error;"},
      {nullptr, "", "error;"},
      {nullptr, "3", "Logging initialized;warn;error;"},
      {"corvane::streaming_session=trace", "info", "trace;"},
      {"=info,corvane=verbose", "warn", "warn;error;"},
      {"kvo_corvane=error,corvane::logging", nullptr, "Logging initialized;error;"},
  };
  // Worked cases: level "" parses as Error, so only the error line is written; "3" is Info, so the
  // init line passes but trace does not. A valid KVO_LOG replaces the level, so
  // corvane::streaming_session=trace lets only trace through. Only-invalid KVO_LOG pieces leave
  // the configured level in force. A bare target such as corvane::logging enables Trace for it, so
  // the init line passes next to kvo_corvane's error.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kvo_log ? c.kvo_log : "(unset)") + " / " + (c.level ? c.level : "(absent)"));
    EXPECT_SCENARIO(([c] {
                      set_env("KVO_LOG", c.kvo_log);
                      set_env("NO_COLOR", "1");
                      StdoutToFile out;
                      std::optional<LogConfiguration> config;
                      if (c.level) config = LogConfiguration{std::string(c.level), std::nullopt};
                      auto result = init_logging(config, std::nullopt);
                      if (!result) return "init failed: " + result.error().message();
                      corvane::log::trace("corvane::streaming_session", "trace");
                      corvane::log::warn("kvo_corvane", "warn");
                      corvane::log::error("kvo_corvane", "error");
                      std::string messages;
                      std::istringstream lines(out.text());
                      // Keeps the text after the first ": ", which follows the target. The
                      // timestamp's colons are never followed by a space, so they do not match.
                      for (std::string line; std::getline(lines, line);)
                        messages += line.substr(line.find(": ") + 2) + ";";
                      return check(messages == c.expected, "written: " + messages);
                    }),
                    testing::_);
  }
}

TEST(InitLogging, InvalidDirectivesAreReportedOnStandardError) {
  EXPECT_SCENARIO(([] {
                    // The empty piece is skipped silently, so stderr must hold exactly two
                    // "ignoring" lines in input order. The second of them carries the level parse
                    // message.
                    set_env("KVO_LOG", "=info,,corvane=verbose");
                    StdoutToFile out;
                    // Invalid directives are reported but do not make init_logging fail.
                    return check(init_logging(std::nullopt, std::nullopt).has_value(), "init failed");
                  }),
                  testing::ContainsRegex("ignoring `=info`: [^\n]+\nignoring `corvane=verbose`: error parsing level "
                                         "filter"));
}

TEST(InitLogging, BadLevelFailsBeforeInstallingAnything) {
  for (const char* level : {"6", "verbose"}) {
    SCOPED_TRACE(level);
    EXPECT_SCENARIO(([level] {
                      StdoutToFile out;
                      // The call must fail with exactly the shared level parse message.
                      auto bad = init_logging(LogConfiguration{std::string(level), 3}, std::nullopt);
                      if (bad) return std::string("accepted");
                      if (bad.error().message() != corvane::log::kLevelFilterParseError) return bad.error().message();
                      // Nothing was installed: a valid call still succeeds.
                      return check(init_logging(std::nullopt, std::nullopt).has_value(), "second call failed");
                    }),
                    testing::_);
  }
}

TEST(InitLogging, SecondInstallIsFatal) {
  EXPECT_SCENARIO(([] {
                    StdoutToFile out;
                    // The hook prints the panic message where the parent's matcher can see it. The
                    // second init_logging counts as correct only if it throws PanicUnwind;
                    // returning in any way is a failure.
                    corvane::set_panic_hook([](const corvane::PanicInfo& info) {
                      std::fprintf(stderr, "hook: %s\n", info.message.value_or("?").c_str());
                    });
                    if (!init_logging(std::nullopt, std::nullopt)) return std::string("first call failed");
                    try {
                      (void)init_logging(std::nullopt, std::nullopt);
                    } catch (const corvane::PanicUnwind&) {
                      return std::string();
                    }
                    return std::string("second call returned");
                  }),
                  HasSubstr("hook: Unable to install global subscriber\n"));
}

TEST(InitLogging, BaseLogFileWritesPlainLinesToTodaysFile) {
  EXPECT_SCENARIO(
      ([] {
        set_env("KVO_LOG", nullptr);
        set_env("NO_COLOR", nullptr);
        const auto dir = make_temp_dir();
        // A relative base path resolves against the working directory, so the scenario first moves
        // into its own temp dir.
        fs::current_path(dir);
        StdoutToFile out;
        // With a base log file the result holds a guard. Lines go uncoloured to a file under logs
        // even though NO_COLOR is unset, and standard output must stay empty.
        auto result = init_logging(LogConfiguration{std::nullopt, 2}, "logs/receiver.log");
        if (!result) return "init failed: " + result.error().message();
        if (!result->has_value()) return std::string("no guard");
        corvane::log::warn("kvo_corvane", "to the file");
        result->reset();  // releasing the guard flushes
        const auto name =
            corvane::log::DailyFileWriter::file_name("receiver.log", "log", std::chrono::system_clock::now());
        const auto text = read_file(dir / "logs" / name);
        const std::regex layout(kTimestamp + "  INFO ThreadId\\(01\\) corvane::logging: Logging initialized\n" +
                                kTimestamp + "  WARN ThreadId\\(01\\) kvo_corvane: to the file\n");
        if (!std::regex_match(text, layout)) return "file held: " + text;
        return check(out.text().empty(), "stdout held: " + out.text());
      }),
      testing::_);
}

// GLib records (both of its interfaces, a real GObject warning among them)
// become our events: the domain as the target, judged by the directives,
// written with the layout, fields after the message, nothing on stderr.
TEST(InitLogging, GlibRecordsGoThroughTheFilterToTheDailyFile) {
  EXPECT_SCENARIO(
      ([] {
        // Warn passes for kvo-glib, GLib-GObject and glib, and kvo-glib-quiet is off. other-domain
        // has no directive, so it is dropped. A record with no domain is judged under the target
        // glib.
        set_env("KVO_LOG", "kvo-glib=warn,kvo-glib-quiet=off,GLib-GObject=warn,glib=warn");
        const auto dir = make_temp_dir();
        fs::current_path(dir);
        StdoutToFile out;
        auto result = init_logging(std::nullopt, "logs/receiver.log");
        if (!result) return "init failed: " + result.error().message();
        // Only the structured call carries code fields. They appear after the message as
        // KEY=value.
        g_log_structured_standard("kvo-glib", G_LOG_LEVEL_WARNING, "glib_test.c", "12", "raise_warning", "warned %d",
                                  1);
        // The expected layout shows CRITICAL written as ERROR, while MESSAGE falls below the Warn
        // directive and is dropped.
        g_log("kvo-glib", G_LOG_LEVEL_CRITICAL, "critical %s", "two");
        g_log("kvo-glib", G_LOG_LEVEL_MESSAGE, "below the filter");
        g_log("kvo-glib-quiet", G_LOG_LEVEL_CRITICAL, "muted by the more specific directive");
        g_log("other-domain", G_LOG_LEVEL_CRITICAL, "no directive for it");
        g_log(nullptr, G_LOG_LEVEL_WARNING, "no domain");
        GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
        // Setting an unknown property makes GObject emit a real warning in the GLib-GObject
        // domain.
        g_object_set(object, "no-such-property", 1, nullptr);
        g_object_unref(object);
        result->reset();
        const auto name =
            corvane::log::DailyFileWriter::file_name("receiver.log", "log", std::chrono::system_clock::now());
        const auto text = read_file(dir / "logs" / name);
        const std::string thread = " ThreadId\\(01\\) ";
        const std::regex layout(kTimestamp + "  WARN" + thread +
                                "kvo-glib: warned 1 CODE_FILE=glib_test.c CODE_LINE=12 CODE_FUNC=raise_warning\n" +
                                kTimestamp + " ERROR" + thread + "kvo-glib: critical two\n" + kTimestamp + "  WARN" +
                                thread + "glib: no domain\n" + kTimestamp + "  WARN" + thread +
                                "GLib-GObject: [^\n]*no property named 'no-such-property'[^\n]*\n");
        // Besides this file check, the parent requires that none of these record texts reach
        // stderr, whether the record passed the filter or not.
        return check(std::regex_match(text, layout), "file held: " + text);
      }),
      testing::Not(testing::AnyOf(HasSubstr("warned"), HasSubstr("critical two"), HasSubstr("muted"),
                                  HasSubstr("no-such-property"), HasSubstr("domain"))));
}

// GLib aborts right after a fatal record: it is on standard error first,
// whatever the filter and however far behind the log's writer thread is.
TEST(InitLogging, FatalGlibRecordReachesStandardErrorBeforeTheAbort) {
  // G_LOG_LEVEL_ERROR is always fatal in GLib, so the lambda never returns. The matcher expects
  // the record on stderr prefixed with its domain, even though KVO_LOG turns that domain off.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(([] {
                 set_env("KVO_LOG", "kvo-glib=off");
                 auto result = init_logging(std::nullopt, std::nullopt);
                 g_log("kvo-glib", G_LOG_LEVEL_ERROR, "fatal %s", "record");
               })(),
               "Fatal GLib error in kvo-glib: fatal record");
}

TEST(InitLogging, BaseLogFileErrors) {
  struct Case {
    std::function<void(const fs::path&)> prepare;
    std::string base;
    std::string error;
  };
  // Computed in the parent from the current time, so the last case's directory sits exactly where
  // the child tries to create its first file.
  const auto today = corvane::log::DailyFileWriter::file_name("receiver.log", "log", std::chrono::system_clock::now());
  // Bases whose final part is ".." or empty, and the root, are refused with the path quoted. A
  // parent path that is a regular file gives the OS error text. A directory occupying today's file
  // name makes creating the initial file fail.
  const std::vector<Case> cases{
      {[](const fs::path&) {}, "x/..", "Could not use base log file 'x/..'"},
      {[](const fs::path&) {}, "", "Could not use base log file ''"},
      {[](const fs::path&) {}, "/", "Could not use base log file '/'"},
      {[](const fs::path& d) { std::ofstream(d / "f") << "x"; }, "f/receiver.log", "Not a directory (os error 20)"},
      {[today](const fs::path& d) { fs::create_directories(d / "logs" / today); }, "logs/receiver.log",
       "failed to create initial log file: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_SCENARIO(([&c] {
                      const auto dir = make_temp_dir();
                      fs::current_path(dir);
                      c.prepare(dir);
                      StdoutToFile out;
                      auto result = init_logging(std::nullopt, c.base);
                      if (result) return std::string("succeeded");
                      if (result.error().message() != c.error) return result.error().message();
                      // The directory part is created before the name is checked.
                      if (c.base == "x/.." && !fs::is_directory(dir / "x")) return std::string("x not created");
                      // A failed base file leaves nothing installed, so a following valid call
                      // still succeeds.
                      return check(init_logging(std::nullopt, std::nullopt).has_value(), "nothing may be installed");
                    }),
                    testing::_);
  }
}

}  // namespace
