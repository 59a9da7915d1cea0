#include "corvane/runtime/delay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "corvane/runtime/spawn.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Slept {
  std::optional<bool> answer;
  bool went_on = false;  // the task ran on after the wait: no exception
  Clock::duration took{};
};

asio::awaitable<void> sleep_and_record(Clock::duration duration, Slept& slept) {
  const auto start = Clock::now();
  slept.answer = co_await corvane::sleep_for(duration);
  slept.took = Clock::now() - start;
  slept.went_on = true;
}

TEST(SleepFor, AWholeWaitAnswersTrue) {
  asio::io_context ioc;
  Slept slept;
  corvane::spawn_cancellable(ioc.get_executor(), sleep_and_record(20ms, slept));
  ioc.run_for(10s);
  EXPECT_EQ(slept.answer, std::optional<bool>(true));
  EXPECT_GE(slept.took, 20ms);
}

TEST(SleepFor, AStopEndsTheWaitEarlyWithFalseAndNoException) {
  asio::io_context ioc;
  Slept slept;
  auto handle = corvane::spawn_cancellable(ioc.get_executor(), sleep_and_record(1h, slept));
  ioc.poll();  // reaches the wait
  handle.cancel();
  ioc.run_for(10s);
  EXPECT_EQ(slept.answer, std::optional<bool>(false));
  EXPECT_TRUE(slept.went_on);
}

}  // namespace
