#include "corvane/runtime/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "corvane/runtime/panic.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane::BlockingPool;

TEST(BlockingPool, GrowsSoThatEveryBlockingJobRunsAtOnce) {
  constexpr int kJobs = 24;
  BlockingPool pool;
  std::mutex mutex;
  std::condition_variable cv;
  int running = 0;
  int met = 0;
  int ended = 0;
  for (int i = 0; i < kJobs; ++i) {
    pool.spawn([&] {
      std::unique_lock lock(mutex);
      ++running;
      cv.notify_all();
      // Each job blocks until all of them are running at the same time.
      if (cv.wait_for(lock, 10s, [&] { return running == kJobs; })) ++met;
      ++ended;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 20s, [&] { return ended == kJobs; });
    EXPECT_EQ(met, kJobs);
  }
  pool.shutdown();
}

TEST(BlockingPool, ShutdownWaitsForRunningJobsAndRefusesNewOnes) {
  BlockingPool pool;
  std::atomic<bool> started{false}, finished{false}, late_ran{false};
  pool.spawn([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  while (!started) std::this_thread::yield();
  pool.shutdown();
  EXPECT_TRUE(finished);
  pool.spawn([&] { late_ran = true; });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(late_ran);
  EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(BlockingPool, IdleThreadsEndAndAnEscapedExceptionIsAPanic) {
  std::promise<std::optional<std::string>> reported;
  corvane::set_panic_hook([&](const corvane::PanicInfo& info) { reported.set_value(info.message); });
  BlockingPool pool(20ms);
  pool.spawn([] { throw std::runtime_error("job failed"); });
  auto report = reported.get_future();
  ASSERT_EQ(report.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(report.get(), "job failed");
  corvane::set_panic_hook({});
  for (int i = 0; i < 1000 && pool.thread_count() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.thread_count(), 0u);
  // A new job after the idle threads ended still runs.
  std::promise<void> ran;
  pool.spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

TEST(RunBlocking, ResumesTheTaskWithTheResultOrTheException) {
  // Never destroyed: a pool thread may still be inside its post() to this
  // context after the resumed task has finished.
  static asio::io_context& ioc = *new asio::io_context;
  std::vector<std::string> seen;
  asio::co_spawn(
      ioc,
      [](std::vector<std::string>& seen) -> asio::awaitable<void> {
        const auto caller = std::this_thread::get_id();
        auto value = co_await corvane::run_blocking([caller] {
          return std::this_thread::get_id() != caller ? std::string("other thread") : std::string("same thread");
        });
        seen.push_back(value);
        co_await corvane::run_blocking([&] { seen.push_back("void job"); });
        try {
          co_await corvane::run_blocking([]() -> int { throw std::runtime_error("job threw"); });
        } catch (const std::runtime_error& e) {
          seen.push_back(e.what());
        }
        seen.push_back(std::this_thread::get_id() == caller ? "back on the caller" : "elsewhere");
      }(seen),
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ioc.run_for(10s);
  EXPECT_EQ(seen, (std::vector<std::string>{"other thread", "void job", "job threw", "back on the caller"}));
}

}  // namespace
