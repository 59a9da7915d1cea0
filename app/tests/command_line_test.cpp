/*
 * Tests parse_command_line, which returns either parsed Args or a CommandLineExit holding an exit
 * status and the text meant for standard output or standard error. An option takes its value
 * either from the next argument or after '='. Help ends parsing with status 0 even after valid
 * options. Any other misuse gives status 2, with the usage on standard error.
 */
#include "kvo_corvane/command_line.hpp"

#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kvo_corvane {
namespace {

// Prepends an argv[0] with a directory in it, as a real launch would pass.
std::variant<Args, CommandLineExit> parse(std::initializer_list<const char*> arguments) {
  std::vector<const char*> argv{"/opt/kvo/kvo-corvane"};
  argv.insert(argv.end(), arguments);
  return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

struct Accepted {
  std::vector<const char*> arguments;
  Args expected;
};

TEST(CommandLineTest, OptionsInEveryAcceptedForm) {
  // Args holds the config file, then the base log file. Only the first '=' separates name from
  // value, so "--config-file=a=b" yields "a=b".
  const Accepted cases[] = {
      {{}, {}},
      {{"--config-file", "conf/a.yaml"}, {"conf/a.yaml", std::nullopt}},
      {{"--config-file=conf/a.yaml"}, {"conf/a.yaml", std::nullopt}},
      {{"--config-file=a=b"}, {"a=b", std::nullopt}},
      {{"--base-log-file", "logs/receiver.log"}, {std::nullopt, "logs/receiver.log"}},
      {{"--base-log-file", "logs/r.log", "--config-file", "c.yaml"}, {"c.yaml", "logs/r.log"}},
      {{"--config-file=c.yaml", "--base-log-file=logs/r.log"}, {"c.yaml", "logs/r.log"}},
      // Empty texts are values too, in both spellings; what they mean is decided later.
      {{"--base-log-file", ""}, {std::nullopt, ""}},
      {{"--base-log-file=", "--config-file", "x"}, {"x", ""}},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv{"kvo-corvane"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    auto r = parse_command_line(static_cast<int>(argv.size()), argv.data());
    // If parsing exited instead, its error text is printed.
    ASSERT_TRUE(std::holds_alternative<Args>(r)) << std::get<CommandLineExit>(r).err;
    EXPECT_EQ(std::get<Args>(r), c.expected) << (c.arguments.empty() ? "" : c.arguments.front());
  }
}

TEST(CommandLineTest, HelpGoesToStandardOutputWithStatusZero) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    // The help flag comes after a valid option and still wins.
    auto r = parse({"--config-file", "x.yaml", flag});
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(r));
    const auto& exit = std::get<CommandLineExit>(r);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.err, "");
    // rfind from position 0 only matches at the start, so the output must begin with the
    // description.
    EXPECT_EQ(exit.out.rfind("An HTTP server providing Matroska live streams from WebRTC sessions.\n", 0), 0u)
        << exit.out;
    for (const char* part :
         {"Usage: kvo-corvane", "--config-file CONFIG_FILE",
          "Path of configuration file (optional, default 'app_config.yaml' in current working directory)",
          "--base-log-file BASE_LOG_FILE", "Base path of log file (optional, default stdout logging)"}) {
      EXPECT_NE(exit.out.find(part), std::string::npos) << part << "\n" << exit.out;
    }
  }
}

TEST(CommandLineTest, UsageErrorsGoToStandardErrorWithStatusTwo) {
  // Unknown long options, a short form that is not offered, a positional argument, a repeated
  // option, a missing value and a value that is not valid UTF-8.
  const std::vector<const char*> cases[] = {
      {"--version"},
      {"--verbose"},
      {"-c", "x.yaml"},
      {"app_config.yaml"},
      {"--config-file", "a.yaml", "--config-file", "b.yaml"},
      {"--base-log-file=a", "--base-log-file=b"},
      {"--config-file"},
      {"--config-file", "\xff.yaml"},
  };
  for (const auto& arguments : cases) {
    std::vector<const char*> argv{"kvo-corvane"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The trace shows the first argument only.
    SCOPED_TRACE(arguments.front());
    auto r = parse_command_line(static_cast<int>(argv.size()), argv.data());
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(r));
    const auto& exit = std::get<CommandLineExit>(r);
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.out, "");
    EXPECT_NE(exit.err.find("Usage: kvo-corvane [OPTIONS]"), std::string::npos) << exit.err;
  }
}

}  // namespace
}  // namespace kvo_corvane
