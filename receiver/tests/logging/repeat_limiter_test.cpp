#include "corvane/logging/repeat_limiter.hpp"

#include <gtest/gtest.h>

namespace corvane::log {
namespace {

using namespace std::chrono_literals;
using Clock = RepeatLimiter::Clock;

TEST(RepeatLimiter, BurstThenOneLinePerIntervalWithTheCountOfThoseLeftOut) {
  const Clock::time_point t0{};
  RepeatLimiter limiter({.burst = 3, .refill = 10s}, t0);
  for (int i = 0; i < 3; ++i) {
    const auto verdict = limiter.next(t0);
    EXPECT_TRUE(verdict.write);
    EXPECT_EQ(verdict.left_out, 0u);
  }
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(limiter.next(t0 + 9s).write);

  // One interval on: one line passes and carries the count of those held back.
  auto verdict = limiter.next(t0 + 10s);
  EXPECT_TRUE(verdict.write);
  EXPECT_EQ(verdict.left_out, 1000u);
  EXPECT_FALSE(limiter.next(t0 + 11s).write);
  EXPECT_EQ(limiter.take_left_out(), 1u);
  EXPECT_EQ(limiter.take_left_out(), 0u);

  // A long quiet spell refills the burst, never more.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.next(t0 + 1h).write);
  EXPECT_FALSE(limiter.next(t0 + 1h).write);
  EXPECT_EQ(left_out_text(7), "7 similar lines left out");
}

}  // namespace
}  // namespace corvane::log
