#pragma once

// Spawning tasks: an exception that escapes a task is a panic (reported
// through the panic hook), never silently lost. Every task runs on a strand
// of its own: Asio's awaitable operators (`||`, `&&`) and per-operation
// cancellation crash or lose completions when one task's handlers run on
// several threads at once. Spawning on a strand keeps the task serialised
// with everything else on that strand.

#include <atomic>
#include <exception>
#include <memory>
#include <source_location>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane/runtime/panic.hpp"

namespace corvane {

// True for an exception that is the abort of a cancelled wait
// (operation_aborted): the normal end of a stopped task or race loser.
bool is_operation_aborted(const std::exception_ptr& e);

// Whether the current task has been stopped, asked from the task's own frame:
//   const bool stopped = is_cancelled(co_await boost::asio::this_coro::cancellation_state);
//   if (stopped) ...
// Not an awaitable of its own on purpose: in a task that throws on
// cancellation (the default), co_awaiting a nested awaitable after a stop
// throws operation_aborted before it runs, so it could never answer true.
// The answer goes to a local before the test: g++ 12 builds a broken frame
// for some coroutines with a co_await in an if's condition (a freed frame is
// resumed later), so no co_await stands in one.
inline bool is_cancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

// Runs `task` on a new strand of the current executor and waits for it: its
// result or exception is this call's, and a stop of the caller reaches it.
// For a task whose own loops must be serialised whatever executor the caller
// runs on.
template <class T>
boost::asio::awaitable<T> run_on_own_strand(boost::asio::awaitable<T> task) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  co_return co_await boost::asio::co_spawn(strand, std::move(task), boost::asio::use_awaitable);
}

template <class Executor>
void spawn(const Executor& ex, boost::asio::awaitable<void> task,
           std::source_location where = std::source_location::current()) {
  boost::asio::co_spawn(boost::asio::make_strand(boost::asio::any_io_executor(ex)), std::move(task),
                        [where](std::exception_ptr e) {
                          if (e) report_escaped_exception(e, where);
                        });
}

class TaskHandle;

template <class Executor>
TaskHandle spawn_cancellable(const Executor& ex, boost::asio::awaitable<void> task,
                             std::source_location where = std::source_location::current());

// A spawned task that can be stopped from any thread. Stopping emits a
// terminal cancellation on the task's strand; the task ends at its next
// cancellable wait. Destroying the handle does not stop the task.
class TaskHandle {
 public:
  TaskHandle() = default;
  void cancel() const {
    if (!state_) return;
    state_->cancelled.store(true);
    boost::asio::post(state_->strand, [s = state_] { s->signal.emit(boost::asio::cancellation_type::terminal); });
  }
  explicit operator bool() const { return static_cast<bool>(state_); }

  template <class Executor>
  friend TaskHandle spawn_cancellable(const Executor& ex, boost::asio::awaitable<void> task,
                                      std::source_location where);

 private:
  struct State {
    explicit State(boost::asio::strand<boost::asio::any_io_executor> s) : strand(std::move(s)) {}
    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::cancellation_signal signal;
    std::atomic<bool> cancelled{false};
  };
  std::shared_ptr<State> state_;
};

template <class Executor>
TaskHandle spawn_cancellable(const Executor& ex, boost::asio::awaitable<void> task, std::source_location where) {
  TaskHandle handle;
  handle.state_ = std::make_shared<TaskHandle::State>(boost::asio::make_strand(boost::asio::any_io_executor(ex)));
  boost::asio::co_spawn(handle.state_->strand, std::move(task),
                        boost::asio::bind_cancellation_slot(handle.state_->signal.slot(),
                                                            [where, keep = handle.state_](std::exception_ptr e) {
                                                              if (!e) return;
                                                              // The abort that our own cancel() caused is the normal
                                                              // end of the task.
                                                              if (keep->cancelled.load() && is_operation_aborted(e))
                                                                return;
                                                              report_escaped_exception(e, where);
                                                            }));
  return handle;
}

}  // namespace corvane
