#pragma once

// Pool for blocking work that grows on demand: a job never waits for another
// job to finish, so a pull loop may hold its thread for its whole life.
// Idle threads end after a while. An exception escaping a job is a panic.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <thread>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane {

class BlockingPool {
 public:
  explicit BlockingPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  ~BlockingPool();  // waits for running jobs, like shutdown()
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `job` on a pool thread, starting a new thread when none is idle.
  // After shutdown() the job is dropped.
  void spawn(std::function<void()> job, std::source_location where = std::source_location::current());

  // Refuses new jobs, drops queued ones and waits until running jobs have returned.
  void shutdown();

  std::size_t thread_count() const;

  // The process-wide pool.
  static BlockingPool& global();

 private:
  struct Job {
    std::function<void()> run;
    std::source_location where;
  };
  void worker();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_done_;
  std::deque<Job> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::chrono::milliseconds idle_timeout_;
};

// Runs `f` on the global pool and resumes the awaiting task with its result
// (an exception from `f` is rethrown in the task).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  using Value = std::conditional_t<std::is_void_v<R>, int, R>;
  using Sig = void(std::exception_ptr, Value);
  // A named initiation, not a temporary of the co_await expression: g++ 12.2
  // destroys such a temporary twice when it lives across the suspension
  // (matches GCC bug 100611).
  auto initiation = [f = std::move(f)](auto handler) mutable {
    // std::function wants a copyable job; the handler is move-only, so the job is shared.
    auto job = [f = std::move(f), h = std::move(handler)]() mutable {
      auto ex = boost::asio::get_associated_executor(h, boost::asio::system_executor());
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          boost::asio::post(ex, [h = std::move(h)]() mutable { std::move(h)(nullptr, 0); });
        } else {
          auto r = f();
          boost::asio::post(ex,
                            [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(nullptr, std::move(r)); });
        }
      } catch (...) {
        boost::asio::post(ex, [h = std::move(h), e = std::current_exception()]() mutable { std::move(h)(e, Value{}); });
      }
    };
    BlockingPool::global().spawn([job = std::make_shared<decltype(job)>(std::move(job))] { (*job)(); });
  };
  auto result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, Sig>(
      std::move(initiation), boost::asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return result;
}

}  // namespace corvane
