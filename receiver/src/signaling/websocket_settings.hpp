#pragma once

// The settings of every signaling WebSocket, for any next layer (the
// connection's TLS stream; a test stream in the tests).

#include <chrono>

#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace corvane::signaling_connection_detail {

template <class NextLayer>
void configure_websocket(boost::beast::websocket::stream<NextLayer>& ws, std::chrono::milliseconds idle) {
  namespace websocket = boost::beast::websocket;
  // Keep-alive: Beast pings after half the idle time without a frame from the
  // server, and gives the socket up when the ping too goes unanswered.
  websocket::stream_base::timeout timeout = websocket::stream_base::timeout::suggested(boost::beast::role_type::client);
  timeout.idle_timeout = idle;
  timeout.keep_alive_pings = true;
  ws.set_option(timeout);
  // One record, one frame, whatever its size.
  ws.auto_fragment(false);
  // No limit of Beast's own: the receive loop reads in pieces and ends a
  // message over signaling_message_limit itself (Beast's limit would report
  // the error of its closing handshake instead, which a hostile peer picks).
  ws.read_message_max(0);
}

}  // namespace corvane::signaling_connection_detail
