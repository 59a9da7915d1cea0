#pragma once

// The end of a run, apart from the rest of the main task so that it can be
// driven with a server and a panic-receiver task of a test's making.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "corvane/runtime/error.hpp"

namespace kvo_corvane::main_detail {

// Exit status of a run that failed: a start-up step, the HTTPS server, or a
// reported panic. A supervisor tells it from the 0 of a clean end.
inline constexpr int failed_run_status = 101;

// The panic-receiver task's outcome: its text, or the text of the failure
// that ended it.
using PanicOutcome = std::expected<std::string, std::string>;

// Waits on the HTTPS server and the panic-receiver task; the first to finish
// wins and the other is dropped. Reports the winner ("HTTP server has
// stopped" / "Failed to serve HTTP requests: {}", or the panic text at ERROR
// and on standard error), logs "End of execution", and gives the exit
// status: 0 only for a server that ended with success, else 101.
boost::asio::awaitable<int> serve_until_end(boost::asio::awaitable<corvane::VoidResult> server,
                                            boost::asio::awaitable<PanicOutcome> panic);

}  // namespace kvo_corvane::main_detail
