#pragma once

// Turns the first panic of the process into one text for the main task.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "corvane/runtime/channel.hpp"
#include "corvane/runtime/panic.hpp"

namespace corvane {

// Installs the process-wide panic hook (replacing the default report) and
// waits for the first panic text; "Panic received ended" when the channel
// closes without one. Later panic texts are dropped silently.
boost::asio::awaitable<std::string> receive_panic();

// Body of the installed hook: formats the panic and sends it; never blocks,
// prints nothing, drops the text when the channel is closed.
void handle_panic(const Sender<std::string>& sender, const PanicInfo& info);

}  // namespace corvane
