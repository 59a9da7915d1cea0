#pragma once

// Takes the next value of a channel from a plain test thread, looking at it
// every millisecond; the channel itself has no blocking receive.

#include <chrono>
#include <optional>
#include <thread>

#include "corvane/runtime/channel.hpp"

namespace kvo_testing {

// std::nullopt when the channel is closed and empty, or on time-out.
template <class T>
std::optional<T> receive_blocking(corvane::Receiver<T>& receiver,
                                  std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  const auto end = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::hours(24 * 365));
  for (;;) {
    if (auto value = receiver.try_receive()) return value;
    if (receiver.is_closed() || std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace kvo_testing
