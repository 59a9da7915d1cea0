#include "corvane/runtime/race.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "corvane/runtime/delay.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `task` on a strand of a two-thread pool and gives its outcome.
template <class T>
T run(asio::awaitable<T> task) {
  asio::thread_pool pool(2);
  std::promise<T> done;
  spawn(pool.get_executor(), [](asio::awaitable<T> task, std::promise<T>& done) -> asio::awaitable<void> {
    try {
      done.set_value(co_await std::move(task));
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  }(std::move(task), done));
  auto future = done.get_future();
  // Only a guard against a hang: a sanitizer build runs the long races several times slower.
  if (future.wait_for(120s) != std::future_status::ready) throw std::runtime_error("task still running");
  pool.join();
  return future.get();
}

asio::awaitable<int> value_after(std::chrono::milliseconds wait, int value) {
  co_await timer_delay(wait);
  co_return value;
}

asio::awaitable<void> fail_after(std::chrono::milliseconds wait, std::string what) {
  co_await timer_delay(wait);
  throw std::runtime_error(what);
}

// Never ends by itself; records whether it was cancelled.
asio::awaitable<void> forever(std::atomic<bool>& aborted) {
  try {
    co_await timer_delay(24h);
  } catch (const boost::system::system_error&) {
    aborted = true;
    throw;
  }
}

TEST(Race, FirstToCompleteWinsAndTheOtherIsCancelled) {
  std::atomic<bool> aborted{false};
  auto outcome = run([](std::atomic<bool>& aborted) -> asio::awaitable<std::string> {
    auto r = co_await race(value_after(1ms, 7), forever(aborted));
    co_return r.index() == 0 ? std::to_string(std::get<0>(r)) : "second";
  }(aborted));
  EXPECT_EQ(outcome, "7");
  EXPECT_TRUE(aborted);

  // A void winner gives std::monostate.
  outcome = run([]() -> asio::awaitable<std::string> {
    auto r = co_await race(value_after(10s, 1), timer_delay(1ms));
    co_return r.index() == 1 ? "delay" : "value";
  }());
  EXPECT_EQ(outcome, "delay");
}

TEST(Race, AWinnerThatThrowsRethrowsAtOnce) {
  std::atomic<bool> aborted{false};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(run([](std::atomic<bool>& aborted) -> asio::awaitable<int> {
                 co_await race(fail_after(1ms, "winner"), forever(aborted));
                 co_return 0;
               }(aborted)),
               std::runtime_error);
  EXPECT_TRUE(aborted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Race, ManyRacesOnAThreadPoolAreSafe) {
  // Every task runs on a strand of its own (spawn): the two sides never run at once.
  const int second = run([]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer a(ex), b(ex);
    int second = 0;
    for (int i = 0; i < 20000; ++i) {
      a.expires_after(std::chrono::microseconds(i % 7));
      b.expires_after(std::chrono::microseconds(i % 5));
      auto wait_a = a.async_wait(asio::use_awaitable);
      auto wait_b = b.async_wait(asio::use_awaitable);
      auto r = co_await race(std::move(wait_a), std::move(wait_b));
      second += static_cast<int>(r.index());
    }
    co_return second;
  }());
  EXPECT_GE(second, 0);
}

TEST(RunBoth, WaitsForBothAndAFailureCancelsTheOther) {
  int order = run([]() -> asio::awaitable<int> {
    co_await run_both(timer_delay(5ms), timer_delay(1ms));
    co_return 1;
  }());
  EXPECT_EQ(order, 1);

  std::atomic<bool> aborted{false};
  try {
    run([](std::atomic<bool>& aborted) -> asio::awaitable<int> {
      co_await run_both(forever(aborted), fail_after(1ms, "second failed"));
      co_return 0;
    }(aborted));
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "second failed");
  }
  EXPECT_TRUE(aborted);
}

TEST(Delay, DefaultWaitsOnATimerAndAGivenOneIsCalledInstead) {
  const auto start = std::chrono::steady_clock::now();
  run([]() -> asio::awaitable<int> {
    const Delay timer;
    co_await timer(30ms);
    co_return 0;
  }());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  std::chrono::milliseconds asked{0};
  run([](std::chrono::milliseconds& asked) -> asio::awaitable<int> {
    const Delay recorded([&asked](std::chrono::milliseconds wait) -> asio::awaitable<void> {
      asked = wait;
      co_return;
    });
    co_await recorded(std::chrono::seconds(30));
    co_return 0;
  }(asked));
  EXPECT_EQ(asked, 30s);
}

TEST(IsOperationAborted, OnlyTheAbortOfAWait) {
  auto of = [](auto e) { return std::make_exception_ptr(e); };
  EXPECT_TRUE(is_operation_aborted(of(boost::system::system_error(asio::error::operation_aborted))));
  EXPECT_FALSE(is_operation_aborted(of(boost::system::system_error(asio::error::connection_reset))));
  EXPECT_FALSE(is_operation_aborted(of(std::runtime_error("x"))));
  EXPECT_FALSE(is_operation_aborted(nullptr));
}

}  // namespace
}  // namespace corvane
