#pragma once

#include <chrono>
#include <functional>

namespace kvo_testing {

// Polls `condition` every 10 ms until it holds or `timeout` passes; true
// when it held. It is always asked at least once, and once more at the end.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace kvo_testing
