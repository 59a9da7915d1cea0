#include "kvo_corvane/command_line.hpp"

#include <sstream>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "corvane/runtime/text.hpp"

namespace kvo_corvane {

namespace {

constexpr int kUsageErrorStatus = 2;

CLI::Validator unicode_text() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        return corvane::is_valid_utf8(value) ? std::string() : std::string("invalid UTF-8 in value");
      },
      "", "UTF-8");
}

}  // namespace

std::variant<Args, CommandLineExit> parse_command_line(int argc, const char* const* argv) {
  CLI::App app("An HTTP server providing Matroska live streams from WebRTC sessions.", "kvo-corvane");
  std::string config_file;
  std::string base_log_file;
  // Single-valued options given twice are refused (CLI11's default Throw policy).
  auto* config_option =
      app.add_option("--config-file", config_file,
                     "Path of configuration file (optional, default 'app_config.yaml' in current working directory)")
          ->type_name("CONFIG_FILE")
          ->check(unicode_text());
  auto* log_option =
      app.add_option("--base-log-file", base_log_file, "Base path of log file (optional, default stdout logging)")
          ->type_name("BASE_LOG_FILE")
          ->check(unicode_text());
  app.failure_message([](const CLI::App* a, const CLI::Error& e) {
    return "error: " + std::string(e.what()) + "\n\n" + CLI::Formatter().make_usage(a, a->get_name()) +
           "\nFor more information, run with --help.\n";
  });

  // CLI11 reads "--option=" as an option without its value; an empty text
  // given that way is still a value here, as it is when given as the next argument.
  std::vector<std::string> arguments;
  for (int i = argc - 1; i >= 1; --i) {
    std::string_view argument = argv[i];
    if (argument == "--config-file=" || argument == "--base-log-file=") {
      arguments.emplace_back();
      arguments.emplace_back(argument.substr(0, argument.size() - 1));
    } else {
      arguments.emplace_back(argument);
    }
  }

  try {
    // Reversed order, as CLI11 takes them.
    app.parse(arguments);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    int status = app.exit(e, out, err);
    // Help and the like exit 0; every usage error has one status, whatever CLI11's own code.
    CommandLineExit exit{status == 0 ? 0 : kUsageErrorStatus, out.str(), err.str()};
    return exit;
  }

  Args args;
  if (config_option->count() > 0) args.config_file = config_file;
  if (log_option->count() > 0) args.base_log_file = base_log_file;
  return args;
}

}  // namespace kvo_corvane
