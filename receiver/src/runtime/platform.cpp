#include "corvane/runtime/platform.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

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

namespace {

std::optional<long long> parse_number(std::string_view text) {
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void keep_smaller(std::optional<unsigned>& smallest, std::optional<unsigned> quota) {
  if (quota && (!smallest || *quota < *smallest)) smallest = quota;
}

// The smallest quota on the way from the process's group up to the root of
// the hierarchy mounted at `mount`; `read` gives a group's quota text.
template <class Read>
std::optional<unsigned> smallest_quota(const std::filesystem::path& mount, std::string_view group, Read read) {
  std::optional<unsigned> smallest;
  std::filesystem::path at = mount / std::filesystem::path(group).relative_path();
  for (;;) {
    keep_smaller(smallest, processors_of_quota(read(at)));
    if (at == mount || !at.has_relative_path() || at.parent_path() == at) break;
    at = at.parent_path();
  }
  return smallest;
}

// The CPU quota of the process's control group, cgroup v2 or v1.
std::optional<unsigned> cgroup_quota() {
  std::ifstream in("/proc/self/cgroup");
  std::optional<unsigned> smallest;
  for (std::string line; std::getline(in, line);) {
    // "hierarchy-id:controllers:path"
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string group = line.substr(second + 1);
    if (controllers.empty()) {
      keep_smaller(smallest, smallest_quota("/sys/fs/cgroup", group, [](const std::filesystem::path& at) {
        std::error_code ec;
        return std::filesystem::exists(at / "cpu.max", ec) ? read_text(at / "cpu.max") : std::string();
      }));
      continue;
    }
    std::stringstream names(controllers);
    bool cpu = false;
    for (std::string name; std::getline(names, name, ',');) cpu = cpu || name == "cpu";
    if (!cpu) continue;
    for (const char* mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
      keep_smaller(smallest, smallest_quota(mount, group, [](const std::filesystem::path& at) {
        std::error_code ec;
        if (!std::filesystem::exists(at / "cpu.cfs_quota_us", ec)) return std::string();
        auto quota = read_text(at / "cpu.cfs_quota_us");
        auto period = read_text(at / "cpu.cfs_period_us");
        std::erase(quota, '\n');
        return quota + " " + period;
      }));
    }
  }
  return smallest;
}

}  // namespace

std::optional<unsigned> processors_of_quota(std::string_view cpu_max) {
  while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) cpu_max.remove_suffix(1);
  const auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota = parse_number(cpu_max.substr(0, space));
  const auto period = parse_number(cpu_max.substr(space + 1));
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;  // "max", -1: no limit
  return static_cast<unsigned>(std::max<long long>(1, (*quota + *period - 1) / *period));
}

unsigned usable_processors() {
  unsigned count = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) == 0 && CPU_COUNT(&mask) > 0)
    count = static_cast<unsigned>(CPU_COUNT(&mask));
  if (const auto quota = cgroup_quota()) count = std::min(count, *quota);
  return std::max(1u, count);
}

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

}  // namespace corvane::platform
