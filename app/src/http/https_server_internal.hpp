#pragma once

// Pieces shared by the HTTP/1.1 and HTTP/2 halves of the HTTPS server.

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/system_error.hpp>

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

inline bool is_aborted(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == boost::asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

// Runs both on the current executor; the first to complete wins and the
// other is cancelled and awaited. Unlike awaitable_operators' ||, a winner
// that throws rethrows at once (a panic in a handler must not wait for the
// client to leave). The loser's operation_aborted is the expected outcome of
// its cancellation; any other exception of the loser is rethrown.
template <class A, class B>
boost::asio::awaitable<std::variant<A, B>> race(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  namespace net = boost::asio;
  auto ex = co_await net::this_coro::executor;
  auto [order, ea, ra, eb, rb] =
      co_await net::experimental::make_parallel_group(net::co_spawn(ex, std::move(a), net::deferred),
                                                      net::co_spawn(ex, std::move(b), net::deferred))
          .async_wait(net::experimental::wait_for_one(), net::deferred);
  if (order[0] == 0) {
    if (ea) std::rethrow_exception(ea);
    if (eb && !is_aborted(eb)) std::rethrow_exception(eb);
    co_return std::variant<A, B>(std::in_place_index<0>, std::move(ra));
  }
  if (eb) std::rethrow_exception(eb);
  if (ea && !is_aborted(ea)) std::rethrow_exception(ea);
  co_return std::variant<A, B>(std::in_place_index<1>, std::move(rb));
}

}  // namespace kvo_corvane::https_detail
