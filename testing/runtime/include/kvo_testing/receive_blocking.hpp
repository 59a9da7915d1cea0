#pragma once

// Takes the next value of a channel from a plain test thread: the receive
// runs on an io_context of its own for as long as the call waits.

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "corvane/runtime/channel.hpp"

namespace kvo_testing {

// std::nullopt when the channel is closed and empty, or on time-out (a value
// that comes meanwhile stays queued for the next receive).
template <class T>
std::optional<T> receive_blocking(corvane::Receiver<T>& receiver,
                                  std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  boost::asio::cancellation_signal cancel;
  std::optional<T> value;
  bool done = false;
  receiver.async_receive(
      boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::bind_executor(io, [&](std::optional<T> received) {
                                            value = std::move(received);
                                            done = true;
                                            work.reset();
                                          })));
  if (timeout) {
    io.run_for(*timeout);
    if (!done) {
      // The cancelled receive still completes, on `io`.
      cancel.emit(boost::asio::cancellation_type::terminal);
      io.restart();
      io.run();
    }
  } else {
    io.run();
  }
  return value;
}

}  // namespace kvo_testing
