#pragma once

// Pieces shared by the HTTP/1.1 and HTTP/2 halves of the HTTPS server.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "corvane/runtime/race.hpp"
#include "https_server_body.hpp"
#include "kvo_corvane/http/https_server.hpp"

namespace kvo_corvane::https_detail {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// The connection task's state that both protocol halves read.
struct ConnectionContext {
  std::shared_ptr<const Router> router;
  HttpsServerOptions options;
};

// Whether a connection is idle: no request in flight and no complete request
// head since `deadline` was set (at the end of the handshake, and whenever
// the last request in flight ends). Touched only on the connection's strand.
class IdleLimit {
 public:
  explicit IdleLimit(std::chrono::milliseconds limit)
      : limit_(limit), deadline_(std::chrono::steady_clock::now() + limit) {}

  void request_began() { ++in_flight_; }
  void request_ended() {
    if (--in_flight_ == 0) deadline_ = std::chrono::steady_clock::now() + limit_;
  }

  // Completes once the connection is idle past its deadline; raced against
  // the work that would make it busy. It looks again when it wakes rather
  // than being woken, so the protocol code never touches its timer.
  boost::asio::awaitable<void> expired() const;

 private:
  std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point deadline_;
  std::size_t in_flight_ = 0;
};

inline BodyGroups::Limits body_limits(const HttpsServerOptions& options) {
  BodyGroups::Limits limits;
  limits.batch = options.batch_body_chunks;
  return limits;
}

// Serves HTTP/1.1 requests until the connection ends. `buffer` holds bytes
// already read after the handshake.
boost::asio::awaitable<void> serve_http1(TlsStream& stream, boost::beast::flat_buffer& buffer,
                                         const ConnectionContext& context, IdleLimit& idle);

// Serves one HTTP/2 connection; `buffer` starts with the client preface.
boost::asio::awaitable<void> serve_http2(TlsStream& stream, boost::beast::flat_buffer& buffer,
                                         const ConnectionContext& context, IdleLimit& idle);

// "/mkv?server=a" -> {"/mkv", "server=a"}; an absolute-form target
// ("https://host/mkv?server=a") gives the same.
HttpRequest make_request(std::string method, std::string_view target);

using corvane::race;

}  // namespace kvo_corvane::https_detail
