/*
 * Checks the task helpers. spawn reports an exception that escapes a coroutine once through the
 * panic hook, with the location of the spawn call. spawn_cancellable lets another thread end a
 * task; it keeps the abort caused by that cancel out of the reports but still reports other
 * failures. is_cancelled answers after a wait that does not throw, and run_on_own_strand runs a
 * task on a fresh strand, returns its result or exception and passes on the caller's stop. Each
 * test installs a PanicRecorder so that it sees only its own reports.
 */
#include "corvane/runtime/spawn.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "corvane/runtime/delay.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane::PanicInfo;

// Records panic reports while alive; restores the default report afterwards.
class PanicRecorder {
 public:
  // The hook captures this, so the recorder must outlive every task that could still report. The
  // tests declare it before their io_context or pool, which are therefore destroyed first.
  PanicRecorder() {
    corvane::set_panic_hook([this](const PanicInfo& info) {
      // The hook can run on a pool thread while the test thread reads, so every access to infos_
      // is locked.
      std::lock_guard lock(mutex_);
      infos_.push_back(info);
      cv_.notify_all();
    });
  }
  ~PanicRecorder() { corvane::set_panic_hook({}); }
  // Returns a copy taken under the lock, so the caller can inspect it without holding the mutex.
  std::vector<PanicInfo> infos() {
    std::lock_guard lock(mutex_);
    return infos_;
  }
  // Returns false if fewer than n reports have arrived after 10 s.
  bool wait_for_count(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return infos_.size() >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<PanicInfo> infos_;
};

TEST(Spawn, EscapedExceptionIsReportedOnceThroughThePanicHook) {
  struct Case {
    std::string name;
    std::function<asio::awaitable<void>()> task;
    // Expected number of reports. message stays nullopt when nothing escapes or when the thrown
    // value is not a std::exception, as with throw 42.
    std::size_t reports;
    std::optional<std::string> message;
  };
  const std::vector<Case> cases{
      {"normal end", []() -> asio::awaitable<void> { co_return; }, 0, std::nullopt},
      {"std exception",
       []() -> asio::awaitable<void> {
         throw std::runtime_error("bad state");
         co_return;
       },
       1, "bad state"},
      {"non-standard payload",
       []() -> asio::awaitable<void> {
         throw 42;
         co_return;
       },
       1, std::nullopt},
      {"panic inside",
       []() -> asio::awaitable<void> {
         corvane::panic("broken invariant");
         co_return;
       },
       1, "broken invariant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PanicRecorder recorder;
    asio::io_context ioc;
    // The report carries the location of the spawn call, so the call must stay on the very next
    // line.
    const unsigned line = __LINE__ + 1;
    corvane::spawn(ioc.get_executor(), c.task());
    // The io_context runs out of work once the task ends, so this normally returns well before 10
    // s.
    ioc.run_for(10s);
    const auto infos = recorder.infos();
    ASSERT_EQ(infos.size(), c.reports);
    if (c.reports == 0) continue;
    EXPECT_EQ(infos[0].message, c.message);
    if (c.name != "panic inside") {  // a panic() reports its own location
      EXPECT_EQ(infos[0].line, line);
      EXPECT_NE(infos[0].file.find("spawn_test.cpp"), std::string::npos);
    }
  }
}

TEST(SpawnCancellable, CancelEndsATaskWaitingOnATimerWithoutReport) {
  PanicRecorder recorder;
  // Two threads, so the task runs on the pool while cancel() comes from yet another thread.
  asio::thread_pool pool(2);
  std::promise<std::string> ended;
  // The coroutine takes the promise by reference. This works because the promise lives in the
  // test's scope and pool.join() runs before the test ends.
  auto handle =
      corvane::spawn_cancellable(pool.get_executor(), [](std::promise<std::string>& ended) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
        try {
          co_await timer.async_wait(asio::use_awaitable);
          ended.set_value("timer expired");
        } catch (const boost::system::system_error& e) {
          // A cancel ends the wait with operation_aborted. The rethrow lets that abort escape to
          // spawn_cancellable, which must not report it (checked at the end).
          ended.set_value(e.code() == asio::error::operation_aborted ? "aborted" : e.what());
          throw;
        }
      }(ended));
  ASSERT_TRUE(handle);
  std::this_thread::sleep_for(20ms);  // let it reach the wait
  // The handle is copied into the thread to show that cancel() works from a thread that runs none
  // of the pool's handlers.
  std::thread([handle] { handle.cancel(); }).join();
  auto future = ended.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get(), "aborted");
  // Waits for the task to finish before checking that no report was made.
  pool.join();
  EXPECT_TRUE(recorder.infos().empty());
}

TEST(SpawnCancellable, OtherFailuresAreStillReported) {
  PanicRecorder recorder;
  asio::io_context ioc;
  // Fails on its own, never cancelled.
  auto failing = corvane::spawn_cancellable(ioc.get_executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("own failure");
    co_return;
  }());
  // Cancelled, then fails with something other than the abort.
  auto cancelled = corvane::spawn_cancellable(ioc.get_executor(), []() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    try {
      co_await timer.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      throw std::logic_error("cleanup failed");
    }
  }());
  // poll runs only ready handlers. The failing task throws, and the other one reaches its 1 h wait
  // without poll blocking on it.
  ioc.poll();
  // The cancel aborts the wait, and the catch then throws a logic_error. That is not the abort, so
  // it must be reported.
  cancelled.cancel();
  ioc.run_for(10s);
  const auto infos = recorder.infos();
  // Both failures are reported in order: the own failure during poll, the cleanup failure after
  // the cancel.
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].message, "own failure");
  EXPECT_EQ(infos[1].message, "cleanup failed");
}

// The answer after a wait that a stop ends without throwing, in a task that
// keeps the default (throwing) cancellation mode.
TEST(IsCancelled, AnswersWhetherTheTaskWasStoppedWithoutThrowing) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "not stopped");
    PanicRecorder recorder;
    asio::io_context ioc;
    std::optional<bool> answer;
    auto handle = corvane::spawn_cancellable(
        ioc.get_executor(), [](bool stop, std::optional<bool>& answer) -> asio::awaitable<void> {
          // Without a stop the 1 ms timer expires on its own; with a stop, the 1 h timer can only
          // end through the cancel.
          asio::steady_timer timer(co_await asio::this_coro::executor, stop ? 1h : 1ms);
          // as_tuple turns the abort into a returned error code instead of an exception. The task
          // therefore runs on after a stop, and that is exactly the case is_cancelled must detect.
          co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
          answer = corvane::is_cancelled(co_await asio::this_coro::cancellation_state);
        }(stop, answer));
    ioc.poll();  // reaches the wait
    if (stop) handle.cancel();
    ioc.run_for(10s);
    EXPECT_EQ(answer, std::optional<bool>(stop));
    EXPECT_TRUE(recorder.infos().empty());
  }
}

TEST(RunOnOwnStrand, TheTaskRunsOnANewStrandAndItsResultOrExceptionReachesTheCaller) {
  asio::io_context ioc;
  auto on_strand = []() -> asio::awaitable<bool> {
    // target yields non-null only when the executor inside any_io_executor is exactly a strand of
    // any_io_executor.
    co_return (co_await asio::this_coro::executor).target<asio::strand<asio::any_io_executor>>() != nullptr;
  };
  auto failing = []() -> asio::awaitable<int> {
    throw std::runtime_error("task failed");
    co_return 0;
  };
  std::optional<bool> ran_on_strand;
  std::string caught;
  // Uses plain co_spawn because the task catches its own exception, so no report path is involved.
  asio::co_spawn(
      ioc,
      [](asio::awaitable<bool> on_strand, asio::awaitable<int> failing, std::optional<bool>& ran_on_strand,
         std::string& caught) -> asio::awaitable<void> {
        // Each awaitable is moved in, because an awaitable can be awaited only once.
        ran_on_strand = co_await corvane::run_on_own_strand(std::move(on_strand));
        try {
          co_await corvane::run_on_own_strand(std::move(failing));
        } catch (const std::runtime_error& e) {
          caught = e.what();
        }
      }(on_strand(), failing(), ran_on_strand, caught),
      asio::detached);
  ioc.run_for(10s);
  EXPECT_EQ(ran_on_strand, std::optional<bool>(true));
  EXPECT_EQ(caught, "task failed");
}

// A stop of the caller reaches the task on its strand: its wait ends early.
TEST(RunOnOwnStrand, AStopOfTheCallerReachesTheTask) {
  PanicRecorder recorder;
  asio::io_context ioc;
  std::optional<bool> slept;
  auto handle = corvane::spawn_cancellable(ioc.get_executor(), [](std::optional<bool>& slept) -> asio::awaitable<void> {
    // sleep_for yields false when a stop ends the sleep early, so false here shows the outer
    // cancel reached the inner task on its own strand.
    co_await corvane::run_on_own_strand(
        [](std::optional<bool>& slept) -> asio::awaitable<void> { slept = co_await corvane::sleep_for(1h); }(slept));
  }(slept));
  ioc.poll();
  handle.cancel();
  ioc.run_for(10s);
  EXPECT_EQ(slept, std::optional<bool>(false));
  EXPECT_TRUE(recorder.infos().empty());
}

}  // namespace
