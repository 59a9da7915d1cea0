#pragma once

// A bound on how fast lines of one kind, caused by one outside peer, reach
// the log: a burst passes at once, then one line per refill interval; the
// lines held back are counted, and the caller writes that count in one line
// of its own (`left_out_text`) before the next line that passes, or when the
// peer goes. One limiter per peer (per signaling connection, say); safe to
// use from any thread.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace corvane::log {

class RepeatLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Settings {
    std::uint32_t burst = 20;                  // lines that pass before any is held back
    std::chrono::milliseconds refill{10'000};  // one more line may pass after each interval
  };

  struct Verdict {
    bool write = true;
    // Lines held back since the last one that passed: report them first.
    std::uint64_t left_out = 0;
  };

  RepeatLimiter() : RepeatLimiter(Settings{}) {}
  explicit RepeatLimiter(Settings settings, Clock::time_point now = Clock::now());

  // Whether the next line may be written now.
  Verdict next(Clock::time_point now = Clock::now());
  // The lines held back and not reported yet; the count starts again at 0.
  std::uint64_t take_left_out();

 private:
  std::mutex mutex_;
  const Settings settings_;
  std::uint32_t tokens_;
  Clock::time_point refilled_;
  std::uint64_t left_out_ = 0;
};

// "{n} similar lines left out", the line that reports what a limiter held back.
std::string left_out_text(std::uint64_t n);

}  // namespace corvane::log
