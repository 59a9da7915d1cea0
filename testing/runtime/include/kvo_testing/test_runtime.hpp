#pragma once

// An asynchronous runtime for tests: one io_context run by a few threads, as
// the program runs its own, with helpers to run a task under a time bound.

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace kvo_testing {

class TestRuntime {
 public:
  explicit TestRuntime(unsigned threads = 2);
  ~TestRuntime();  // stop()
  TestRuntime(const TestRuntime&) = delete;
  TestRuntime& operator=(const TestRuntime&) = delete;

  // Stops the io_context and joins its threads; what is still queued is
  // dropped. Idempotent.
  void stop();

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Spawns `task`; the future holds its result or its exception. Works for
  // results that are not default-constructible too.
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> task) {
    auto [wrapped, future] = with_future(std::move(task));
    boost::asio::co_spawn(io_, std::move(wrapped), boost::asio::detached);
    return std::move(future);
  }

  // `task` as a task that puts its result or its exception in the future,
  // for callers that spawn it their own way.
  template <class T>
  static std::pair<boost::asio::awaitable<void>, std::future<T>> with_future(boost::asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    return {fulfil(std::move(task), std::move(promise)), std::move(future)};
  }

  // Runs `task` and returns its result; throws std::runtime_error when it
  // takes longer than `timeout` (the task itself goes on).
  template <class T>
  T run(boost::asio::awaitable<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto future = start(std::move(task));
    if (future.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
    return future.get();
  }

 private:
  template <class T>
  static boost::asio::awaitable<void> fulfil(boost::asio::awaitable<T> task, std::shared_ptr<std::promise<T>> promise) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        promise->set_value();
      } else {
        promise->set_value(co_await std::move(task));
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace kvo_testing
