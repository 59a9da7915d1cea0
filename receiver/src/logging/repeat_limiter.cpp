#include "corvane/logging/repeat_limiter.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace corvane::log {

RepeatLimiter::RepeatLimiter(Settings settings, Clock::time_point now)
    : settings_(settings), tokens_(settings.burst), refilled_(now) {}

RepeatLimiter::Verdict RepeatLimiter::next(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (settings_.refill.count() > 0 && now > refilled_) {
    const auto intervals = static_cast<std::uint64_t>((now - refilled_) / settings_.refill);
    if (intervals > 0) {
      tokens_ = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(settings_.burst, tokens_ + std::min<std::uint64_t>(intervals, settings_.burst)));
      refilled_ += intervals * settings_.refill;
    }
  }
  if (tokens_ == 0) {
    ++left_out_;
    return Verdict{false, 0};
  }
  --tokens_;
  return Verdict{true, std::exchange(left_out_, 0)};
}

std::uint64_t RepeatLimiter::take_left_out() {
  std::lock_guard lock(mutex_);
  return std::exchange(left_out_, 0);
}

std::string left_out_text(std::uint64_t n) { return fmt::format("{} similar lines left out", n); }

}  // namespace corvane::log
