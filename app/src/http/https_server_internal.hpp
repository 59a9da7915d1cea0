#pragma once

// Pieces shared by the HTTP/1.1 and HTTP/2 halves of the HTTPS server.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "corvane/runtime/race.hpp"
#include "kvo_corvane/http/https_server.hpp"

namespace kvo_corvane::https_detail {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// The connection task's state that both protocol halves read.
struct ConnectionContext {
  std::shared_ptr<const Router> router;
  HttpsServerOptions options;
};

// Serves HTTP/1.1 requests until the connection ends. `buffer` holds bytes
// already read after the handshake.
boost::asio::awaitable<void> serve_http1(TlsStream& stream, boost::beast::flat_buffer& buffer,
                                         const ConnectionContext& context);

// Serves one HTTP/2 connection; `buffer` starts with the client preface.
boost::asio::awaitable<void> serve_http2(TlsStream& stream, boost::beast::flat_buffer& buffer,
                                         const ConnectionContext& context);

// "/mkv?server=a" -> {"/mkv", "server=a"}.
HttpRequest make_request(std::string method, std::string_view target);

using corvane::race;

}  // namespace kvo_corvane::https_detail
