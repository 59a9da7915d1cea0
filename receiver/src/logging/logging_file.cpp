// Daily log files with retention.
#include "logging_internal.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "corvane/runtime/platform.hpp"
#include "corvane/runtime/text.hpp"

namespace corvane::log {
namespace {

constexpr std::size_t kBufferLimit = 64 * 1024;

// Opens for appending, creating the file when missing; the errno on failure.
std::expected<int, int> open_append(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

// Open, and when that fails create the directory and try once more.
Result<int> open_with_retry(const std::filesystem::path& directory, const std::filesystem::path& path,
                            std::string_view directory_error, std::string_view file_error) {
  if (auto fd = open_append(path)) return *fd;
  if (!directory.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) return fail("{}{}", directory_error, platform::os_error_text(ec.value()));
  }
  auto fd = open_append(path);
  if (!fd) return fail("{}{}", file_error, platform::os_error_text(fd.error()));
  return *fd;
}

// Creation time in nanoseconds since the epoch; the modification time where
// the file system keeps no birth time.
std::optional<std::int64_t> creation_time(const std::filesystem::path& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &stx) == 0) {
    auto ns = [](const statx_timestamp& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; };
    if (stx.stx_mask & STATX_BTIME) return ns(stx.stx_btime);
    if (stx.stx_mask & STATX_MTIME) return ns(stx.stx_mtime);
    return std::nullopt;
  }
  if (errno != ENOSYS) return std::nullopt;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

// The writer's own names only: "<prefix>.YYYY-MM-DD.<suffix>" with a real
// calendar date. Anything else in the directory belongs to someone else.
bool is_daily_file_name(std::string_view name, std::string_view prefix, std::string_view suffix) {
  constexpr std::string_view shape = ".dddd-dd-dd.";
  if (name.size() != prefix.size() + shape.size() + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  const auto middle = name.substr(prefix.size(), shape.size());
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = middle[i] >= '0' && middle[i] <= '9';
    if (shape[i] == 'd' ? !digit : middle[i] != shape[i]) return false;
  }
  auto number = [&](std::size_t at, std::size_t length) {
    unsigned value = 0;
    for (std::size_t i = at; i < at + length; ++i) value = value * 10 + static_cast<unsigned>(middle[i] - '0');
    return value;
  };
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(number(1, 4))),
                                         std::chrono::month(number(6, 2)), std::chrono::day(number(9, 2))};
  return date.ok();
}

}  // namespace

void write_all(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const auto n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string DailyFileWriter::file_name(std::string_view prefix, std::string_view suffix,
                                       std::chrono::system_clock::time_point day) {
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(day)};
  return fmt::format("{}.{:04}-{:02}-{:02}.{}", prefix, static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), suffix);
}

DailyFileWriter::DailyFileWriter(std::filesystem::path directory, std::string prefix, std::string suffix,
                                 std::uint64_t max_files, Clock clock)
    : directory_(std::move(directory)),
      prefix_(std::move(prefix)),
      suffix_(std::move(suffix)),
      max_files_(max_files),
      clock_(std::move(clock)) {}

Result<std::unique_ptr<DailyFileWriter>> DailyFileWriter::open(std::filesystem::path directory, std::string prefix,
                                                               std::string suffix, std::uint64_t max_files,
                                                               Clock clock) {
  std::unique_ptr<DailyFileWriter> writer(
      new DailyFileWriter(std::move(directory), std::move(prefix), std::move(suffix), max_files, std::move(clock)));
  const auto now = writer->clock_();
  writer->path_ = writer->directory_ / file_name(writer->prefix_, writer->suffix_, now);
  auto fd = open_with_retry(writer->directory_, writer->path_,
                            "failed to create log directory: ", "failed to create initial log file: ");
  if (!fd) return std::unexpected(std::move(fd.error()));
  writer->fd_ = *fd;
  writer->next_day_ = std::chrono::floor<std::chrono::days>(now) + std::chrono::days(1);
  return writer;
}

DailyFileWriter::~DailyFileWriter() {
  (void)write_out();
  if (fd_ >= 0) ::close(fd_);
}

void DailyFileWriter::write(std::string_view line) {
  const auto now = clock_();
  if (now >= next_day_) roll_over(now);
  buffer_.append(line);
  if (buffer_.size() >= kBufferLimit) (void)write_out();
}

VoidResult DailyFileWriter::flush() { return write_out(); }

VoidResult DailyFileWriter::write_out() {
  std::string_view rest = buffer_;
  VoidResult result;
  while (!rest.empty()) {
    const auto n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = fail("{}", platform::os_error_text(errno));
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // A failed write drops the buffered lines rather than retrying them forever.
  buffer_.clear();
  return result;
}

void DailyFileWriter::roll_over(std::chrono::system_clock::time_point now) {
  (void)write_out();
  next_day_ = std::chrono::floor<std::chrono::days>(now) + std::chrono::days(1);
  prune();
  auto path = directory_ / file_name(prefix_, suffix_, now);
  auto fd = open_with_retry(directory_, path, "", "");
  if (!fd) {
    write_all(2, fmt::format("Couldn't create writer for logs: {}\n", fd.error().message()));
    return;
  }
  ::close(fd_);
  fd_ = *fd;
  path_ = std::move(path);
}

void DailyFileWriter::prune() const {
  struct Candidate {
    std::int64_t created;
    std::filesystem::path path;
  };
  std::vector<Candidate> files;
  std::error_code ec;
  std::filesystem::directory_iterator it(directory_.empty() ? std::filesystem::path(".") : directory_, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    const auto status = it->symlink_status(type_ec);
    if (type_ec || status.type() != std::filesystem::file_type::regular) continue;
    const std::string name = it->path().filename().string();
    if (!is_valid_utf8(name) || !is_daily_file_name(name, prefix_, suffix_)) continue;
    if (auto created = creation_time(it->path())) files.push_back(Candidate{*created, it->path()});
  }
  if (ec) {
    write_all(2, fmt::format("Error reading the log directory/files: {}\n", platform::os_error_text(ec.value())));
    return;
  }
  if (files.size() < max_files_) return;
  std::sort(files.begin(), files.end(), [](const Candidate& a, const Candidate& b) {
    return a.created != b.created ? a.created < b.created : a.path < b.path;
  });
  const std::size_t keep = max_files_ == 0 ? 0 : static_cast<std::size_t>(max_files_ - 1);
  for (std::size_t i = 0; i + keep < files.size(); ++i) {
    std::error_code remove_ec;
    if (!std::filesystem::remove(files[i].path, remove_ec) && remove_ec) {
      write_all(2, fmt::format("Failed to remove old log file {}: {}\n", files[i].path.string(),
                               platform::os_error_text(remove_ec.value())));
    }
  }
}

}  // namespace corvane::log
