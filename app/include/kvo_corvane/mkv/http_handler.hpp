#pragma once

// The GET "/mkv" handler: turns a client's request into an initSession
// request to the named signaling server and waits, without a time limit,
// for the one HTTP response that the session machinery sends back (the
// streaming 200, or a 404). Every failure becomes a 400 with a plain-text
// reason. Log target "kvo_corvane".

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "corvane/config/app_config.hpp"
#include "corvane/runtime/error.hpp"
#include "corvane/signaling/signaling_server_message.hpp"
#include "corvane/streaming/http_response.hpp"

namespace corvane {
class SessionManager;
}

namespace kvo_corvane {

class SignalingServerManager;

// The decoded query parameters of the request.
using QueryParameters = std::map<std::string, std::string>;

// The outer layer: runs handle_http_request_inner and turns its error into
// status 400, Content-Type "text/plain; charset=utf-8", the error's text.
boost::asio::awaitable<corvane::HttpResponse> handle_http_request(const QueryParameters& query,
                                                                  const corvane::ApplicationConfiguration& config,
                                                                  const SignalingServerManager& servers);

// Reads `server`, `target` and the optional `session`, looks the server up
// and runs handle_http_request_for_target.
boost::asio::awaitable<corvane::Result<corvane::HttpResponse>> handle_http_request_inner(
    const QueryParameters& query, const corvane::ApplicationConfiguration& config,
    const SignalingServerManager& servers);

// Registers a request with the server's SessionManager, queues the
// initSession record (correlation id = request id) and waits for the
// response. Ending without one (the client left, the wait was cancelled, the
// queue refused the record) ends the request in the SessionManager too.
boost::asio::awaitable<corvane::Result<corvane::HttpResponse>> handle_http_request_for_target(
    const std::string& target, const std::optional<std::string>& session,
    std::shared_ptr<corvane::SessionManager> session_manager, corvane::OutgoingSender outgoing_sender,
    const corvane::ApplicationConfiguration& config);

}  // namespace kvo_corvane
