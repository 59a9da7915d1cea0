// The log line layout.
#include "logging_internal.hpp"

#include <atomic>
#include <ctime>

#include <fmt/format.h>

namespace corvane::log {
namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return " WARN";
    case Level::Info:
      return " INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "?????";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[35m";
  }
  return "";
}

}  // namespace

std::uint64_t current_thread_number() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

std::string format_line(std::chrono::system_clock::time_point now, Level level, std::uint64_t thread_number,
                        std::string_view target, std::string_view message, bool colour) {
  using namespace std::chrono;
  const auto since_epoch = now.time_since_epoch();
  auto secs = floor<seconds>(since_epoch);
  const auto micros = duration_cast<microseconds>(since_epoch - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::gmtime_r(&t, &tm);

  fmt::memory_buffer out;
  auto it = std::back_inserter(out);
  if (colour) fmt::format_to(it, "{}", kDim);
  fmt::format_to(it, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  if (colour) {
    fmt::format_to(it, "{} {}{}{} ThreadId({:02}) {}{}:{} ", kReset, level_colour(level), level_text(level), kReset,
                   thread_number, kDim, target, kReset);
  } else {
    fmt::format_to(it, " {} ThreadId({:02}) {}: ", level_text(level), thread_number, target);
  }
  out.append(message);
  out.push_back('\n');
  return fmt::to_string(out);
}

}  // namespace corvane::log
