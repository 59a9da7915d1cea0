#include "corvane/logging/logging.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "corvane/runtime/panic.hpp"
#include "corvane/runtime/platform.hpp"
#include "corvane/runtime/text.hpp"
#include "logging_internal.hpp"

namespace corvane {
namespace {

constexpr std::string_view kTarget = "corvane::logging";
constexpr std::uint64_t kDefaultMaxFiles = 15;

class StdoutFacility final : public log::Facility {
 public:
  StdoutFacility(log::TargetFilter filter, bool colour) : filter_(std::move(filter)), colour_(colour) {}
  bool enabled(log::Level level, std::string_view target) const override { return filter_.enabled(level, target); }
  void write(log::Level level, std::string_view target, std::string_view message) override {
    log::write_all(1, log::format_line(std::chrono::system_clock::now(), level, log::current_thread_number(), target,
                                       message, colour_));
  }

 private:
  log::TargetFilter filter_;
  bool colour_;
};

class FileFacility final : public log::Facility {
 public:
  FileFacility(log::TargetFilter filter, std::shared_ptr<log::LineQueue> queue)
      : filter_(std::move(filter)), queue_(std::move(queue)) {}
  bool enabled(log::Level level, std::string_view target) const override { return filter_.enabled(level, target); }
  void write(log::Level level, std::string_view target, std::string_view message) override {
    // A full queue drops the line: logging threads never wait for the disk.
    (void)queue_->try_push(log::format_line(std::chrono::system_clock::now(), level, log::current_thread_number(),
                                            target, message, false));
  }

 private:
  log::TargetFilter filter_;
  std::shared_ptr<log::LineQueue> queue_;
};

struct BaseLogFile {
  std::filesystem::path directory;  // empty: the working directory
  std::optional<std::string> name;  // absent: the path names no file
};

// Lexical split into directory part and last component; "." components are
// ignored, a trailing ".." or a root names no file.
BaseLogFile split_base_log_file(std::string_view path) {
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  BaseLogFile out;
  std::string directory = path.starts_with('/') ? "/" : "";
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!directory.empty() && directory.back() != '/') directory.push_back('/');
    directory.append(parts[i]);
  }
  out.directory = directory;
  if (!parts.empty() && parts.back() != "..") out.name = std::string(parts.back());
  return out;
}

}  // namespace

LogGuard::LogGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}
LogGuard::LogGuard(LogGuard&&) noexcept = default;
LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}
LogGuard::~LogGuard() { release(); }

void LogGuard::release() noexcept {
  if (!state_) return;
  if (state_->writer) state_->writer->shutdown();
  state_.reset();
}

Result<std::optional<LogGuard>> init_logging(const std::optional<LogConfiguration>& config,
                                             const std::optional<std::string>& base_log_file) {
  auto configured = log::LevelFilter::Info;
  if (config && config->level) {
    auto parsed = log::parse_level_filter(*config->level);
    if (!parsed) return fail("{}", parsed.error());
    configured = *parsed;
  }

  std::vector<log::IgnoredDirective> ignored;
  const std::string directives = platform::env_var("KVO_LOG").value_or("");
  auto filter = log::build_filter(configured, directives, &ignored);
  for (const auto& i : ignored) log::write_all(2, fmt::format("ignoring `{}`: {}\n", i.piece, i.reason));

  std::shared_ptr<log::Facility> facility;
  std::optional<LogGuard> guard;
  if (!base_log_file) {
    const auto no_color = platform::env_var("NO_COLOR");
    const bool colour = !(no_color && !no_color->empty());
    facility = std::make_shared<StdoutFacility>(std::move(filter), colour);
  } else {
    const auto base = split_base_log_file(*base_log_file);
    if (!base.directory.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(base.directory, ec);
      if (ec) return fail("{}", platform::os_error_text(ec.value()));
    }
    if (!base.name) return fail("Could not use base log file '{}'", *base_log_file);
    const std::uint64_t max_files = config && config->max_files ? *config->max_files : kDefaultMaxFiles;
    auto file = log::DailyFileWriter::open(base.directory, utf8_lossy(*base.name), "log", max_files);
    if (!file) return std::unexpected(std::move(file.error()));
    auto writer = std::make_unique<log::NonBlockingWriter>(std::move(*file));
    facility = std::make_shared<FileFacility>(std::move(filter), writer->queue());
    guard.emplace(std::make_shared<LogGuard::State>(std::move(writer)));
  }

  if (!log::install_facility(std::move(facility))) panic("Unable to install global subscriber");
  log::install_glib_log_bridge();
  log::info(kTarget, "Logging initialized");
  return guard;
}

}  // namespace corvane
