#pragma once

// The program's command line.

#include <optional>
#include <string>
#include <variant>

namespace kvo_corvane {

struct Args {
  std::optional<std::string> config_file;    // --config-file
  std::optional<std::string> base_log_file;  // --base-log-file
  friend bool operator==(const Args&, const Args&) = default;
};

// The process should end instead of starting: the help text (status 0, on
// standard output) or a usage error (status 2, on standard error).
struct CommandLineExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Matches the arguments (argv[0] is the program path) against the command's
// description. Prints nothing itself.
std::variant<Args, CommandLineExit> parse_command_line(int argc, const char* const* argv);

}  // namespace kvo_corvane
