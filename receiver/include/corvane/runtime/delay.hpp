#pragma once

// A wait of a given length. Tasks that pause (back-off, retry, reconnect
// delays, bounds on other waits) take a `Delay`, so that tests can observe
// and shorten the pauses; a default-constructed one waits on a steady timer.
// The timer's wait is cancellable: a stopped task leaves it with
// operation_aborted.

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace corvane {

class Delay {
 public:
  using Wait = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

  Delay() = default;
  explicit Delay(Wait wait) : wait_(std::move(wait)) {}

  boost::asio::awaitable<void> operator()(std::chrono::milliseconds duration) const;

 private:
  Wait wait_;  // empty: the steady timer
};

// The steady timer on the current executor.
boost::asio::awaitable<void> timer_delay(std::chrono::milliseconds duration);

// The steady timer on the current executor, for a task whose stop is an
// answer rather than an exception: true when the whole time passed, false
// when the task was stopped during the wait or before it resumed.
boost::asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace corvane
