#pragma once

// The few operating-system specific bits, kept in one place so a port to
// another platform touches only this module.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/runtime/error.hpp"

namespace corvane::platform {

enum class EnvLookup { Unset, NotUnicode };

// The variable's value as UTF-8 text, or why there is none.
std::expected<std::string, EnvLookup> env_var(const std::string& name);

// True when the variable exists, whatever its value.
bool env_var_is_set(const std::string& name);

// Sets a process environment variable; fails with the system's text.
VoidResult set_env_var(const std::string& name, const std::string& value);

// Full path of the running executable.
Result<std::filesystem::path> executable_path();

// Raises this process's soft limit on open files to its hard limit (every
// connection is a descriptor); fails with the system's text.
VoidResult raise_open_files_limit();

// How many processors this process may run on: those of its affinity mask,
// fewer when its control group's CPU quota allows less (rounded up); at
// least one. Sizes the worker threads: a thread more than the processors
// there are only adds wake-ups and hand-overs between them.
unsigned usable_processors();

// The processors a cgroup quota allows, rounded up: the text of cgroup v2's
// cpu.max ("150000 100000" -> 2), or of v1's quota and period. None for no
// limit ("max 100000", a quota of -1) or text that is not a quota.
std::optional<unsigned> processors_of_quota(std::string_view cpu_max);

// The operating system's text for an errno value ("No such file or directory (os error 2)").
std::string os_error_text(int error_number);

}  // namespace corvane::platform
