#include "corvane/runtime/platform.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <sys/resource.h>

#include <fmt/format.h>

#include "corvane/runtime/text.hpp"

namespace corvane::platform {

std::expected<std::string, EnvLookup> env_var(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::unexpected(EnvLookup::Unset);
  std::string text(value);
  if (!is_valid_utf8(text)) return std::unexpected(EnvLookup::NotUnicode);
  return text;
}

bool env_var_is_set(const std::string& name) { return std::getenv(name.c_str()) != nullptr; }

VoidResult set_env_var(const std::string& name, const std::string& value) {
  if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
      value.find('\0') != std::string::npos)
    return fail("{}", os_error_text(EINVAL));
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return fail("{}", os_error_text(errno));
  return {};
}

Result<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("{}", os_error_text(ec.value()));
  return path;
}

VoidResult raise_open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail("{}", os_error_text(errno));
  if (limit.rlim_cur == limit.rlim_max) return {};
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return fail("{}", os_error_text(errno));
  return {};
}

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

}  // namespace corvane::platform
