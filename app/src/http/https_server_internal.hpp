#pragma once

// Pieces shared by the HTTP/1.1 and HTTP/2 halves of the HTTPS server.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "corvane/runtime/race.hpp"
#include "https_server_body.hpp"
#include "https_server_continuation.hpp"
#include "kvo_corvane/http/https_server.hpp"

namespace kvo_corvane::https_detail {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Places for connections whose TLS handshake is under way, shared by every
// connection task of a server (which may run on several threads). A client
// that finds them taken waits for one, first come first served.
class HandshakeSlots {
 public:
  explicit HandshakeSlots(std::size_t limit) : free_(limit) {}

  // A place, or false once `deadline` passed without one. Give it back with
  // release().
  boost::asio::awaitable<bool> acquire(std::chrono::steady_clock::time_point deadline);
  void release();

 private:
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& ex) : timer(ex) {}
    boost::asio::steady_timer timer;  // cancelled by the release that hands it a place
    bool granted = false;             // under mutex_
  };

  std::mutex mutex_;
  std::size_t free_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// The connection task's state that both protocol halves read.
struct ConnectionContext {
  std::shared_ptr<const Router> router;
  HttpsServerOptions options;
  std::shared_ptr<HandshakeSlots> handshakes;
};

// When a write last made progress. A write that stays without any for the
// limit stalls its connection: the client no longer reads. Touched only on
// the connection's strand; a TLS record written is progress.
class WriteProgress {
 public:
  explicit WriteProgress(std::chrono::milliseconds limit) : limit_(limit) {}

  // Completes once a write was without progress for the limit; raced
  // against the connection's work. Like IdleLimit, it looks again when it
  // wakes, so that a write costs no timer.
  boost::asio::awaitable<void> stalled() const;

  // Writes all of `buffers`; false when the write failed or was cancelled.
  template <class Buffers>
  boost::asio::awaitable<bool> write(TlsStream& stream, const Buffers& buffers);

 private:
  std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point last_progress_{};
  bool writing_ = false;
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

template <class Buffers>
boost::asio::awaitable<bool> WriteProgress::write(TlsStream& stream, const Buffers& buffers) {
  namespace net = boost::asio;
  writing_ = true;
  last_progress_ = std::chrono::steady_clock::now();
  // Called after each TLS record went out whole: no hop of its own.
  auto progressed = [this](const boost::system::error_code& ec, std::size_t) -> std::size_t {
    if (ec) return 0;
    last_progress_ = std::chrono::steady_clock::now();
    return net::detail::default_max_transfer_size;
  };
  auto [ec, n] =
      co_await net::async_write(stream, buffers, progressed, as_continuation(net::as_tuple(net::use_awaitable)));
  writing_ = false;
  co_return !ec;
}

// A streaming body writes one TLS record per group, tens a second. The TLS
// stream frees its record buffers whenever they run empty and allocates them
// again for the next record (about 17 KiB each way); a connection that
// streams keeps them instead. Others, idle ones among them, keep the default.
inline void keep_tls_buffers(TlsStream& stream) { SSL_clear_mode(stream.native_handle(), SSL_MODE_RELEASE_BUFFERS); }

// Serves HTTP/1.1 requests until the connection ends. `buffer` holds bytes
// already read after the handshake.
boost::asio::awaitable<void> serve_http1(TlsStream& stream, boost::beast::flat_buffer& buffer,
                                         const ConnectionContext& context, IdleLimit& idle, WriteProgress& writes);

// Serves one HTTP/2 connection; `buffer` starts with the client preface.
boost::asio::awaitable<void> serve_http2(TlsStream& stream, boost::beast::flat_buffer& buffer,
                                         const ConnectionContext& context, IdleLimit& idle, WriteProgress& writes);

// "/mkv?server=a" -> {"/mkv", "server=a"}; an absolute-form target
// ("https://host/mkv?server=a") gives the same.
HttpRequest make_request(std::string method, std::string_view target);

using corvane::race;

}  // namespace kvo_corvane::https_detail
