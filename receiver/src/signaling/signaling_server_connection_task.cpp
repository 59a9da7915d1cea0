// The connection task of one signaling server: connect with back-off, greet,
// then a send loop and a receive loop on the same socket; when reading stops
// the receive loop opens a new socket and puts it in place of the old one.
//
// Both loops run on one strand. Writes are serialised by the socket's mutex
// (one writer per socket); the read side belongs to the receive loop alone,
// which is also the only one to replace the socket.

#include "corvane/signaling/signaling_server_connection.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "corvane/logging/logging.hpp"
#include "corvane/logging/repeat_limiter.hpp"
#include "corvane/runtime/panic.hpp"
#include "corvane/runtime/race.hpp"
#include "corvane/runtime/spawn.hpp"
#include "signaling_server_connection_internal.hpp"
#include "websocket_settings.hpp"

namespace corvane {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;
using signaling_connection_detail::frame_log_text;
using signaling_connection_detail::kTarget;

using WebSocket = websocket::stream<ssl::stream<beast::tcp_stream>>;
using Clock = std::chrono::steady_clock;

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
constexpr std::chrono::seconds kFirstDelay{10};
constexpr std::chrono::seconds kMaxDelay{60};
constexpr std::chrono::seconds kSendRetryDelay{1};
// A message is read in pieces of at most this size, so that one over the
// limit costs no more than the limit and one piece.
constexpr std::size_t kReadPiece = 64 * 1024;

// A wait or operation that ended early because the task was stopped: leave
// without logging it as a network failure.
net::awaitable<void> throw_if_cancelled() {
  const bool cancelled = is_cancelled(co_await net::this_coro::cancellation_state);
  if (cancelled) throw boost::system::system_error(net::error::operation_aborted);
}

error_code last_ssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  return error_code(static_cast<int>(code), net::error::get_ssl_category());
}

class ConnectionTask {
 public:
  ConnectionTask(std::shared_ptr<BodyWornSignalingServerConnection> connection,
                 BodyWornSignalingServerConnection::MessageHandler handle_message, Delay delay,
                 ConnectionTimeouts timeouts)
      : connection_(std::move(connection)),
        handle_message_(std::move(handle_message)),
        delay_(std::move(delay)),
        timeouts_(timeouts) {}

  net::awaitable<void> process_messages() {
    log::debug(kTarget, "<{}> - Process messages", name());
    auto ws = co_await create_websocket_session();
    **socket_.try_lock() = ws;
    auto sending = send_signaling_messages();
    auto receiving = receive_signaling_messages(std::move(ws));
    co_await run_both(std::move(sending), std::move(receiving));
  }

 private:
  const std::string& name() const { return connection_->name(); }

  net::awaitable<std::shared_ptr<WebSocket>> create_websocket_session() {
    log::debug(kTarget, "<{}> - Create WebSocket connection to server {}", name(),
               connection_->configuration().request.url);
    for (;;) {
      auto [ec, ws] = co_await try_create_websocket_session();
      if (!ec) {
        log::debug(kTarget, "<{}> - WebSocket connected", name());
        connected_at_ = Clock::now();
        co_return std::move(ws);
      }
      co_await throw_if_cancelled();
      log::warn(kTarget, "<{}> - Error trying to connect to server: {}", name(), ec.message());
      co_await back_off();
    }
  }

  // Waits the current back-off step and moves on to the next one. The steps
  // outlast one renewal: a server that accepts and then turns us away at
  // once is paced like one that refuses outright.
  net::awaitable<void> back_off() {
    log::debug(kTarget, "<{}> - Delay {} seconds before retry", name(), delay_step_.count());
    co_await delay_(delay_step_);
    delay_step_ = std::min(delay_step_ * 2, kMaxDelay);
  }

  net::awaitable<std::pair<error_code, std::shared_ptr<WebSocket>>> try_create_websocket_session() {
    const WebSocketConfiguration& config = connection_->configuration();
    const WebSocketRequest& request = config.request;
    auto executor = co_await net::this_coro::executor;

    tcp::resolver resolver(executor);
    auto [resolve_error, endpoints] = co_await resolver.async_resolve(request.connect_host, request.port, use_tuple);
    if (resolve_error) co_return std::pair{resolve_error, nullptr};

    auto ws = std::make_shared<WebSocket>(executor, *config.tls_context);
    auto& tcp_layer = beast::get_lowest_layer(*ws);
    // Each address on its own bound: a first address that drops SYNs must not
    // use up the time of the next one.
    error_code connect_error = net::error::host_not_found;
    for (const auto& endpoint : endpoints) {
      tcp_layer.expires_after(timeouts_.connect);
      std::tie(connect_error) = co_await tcp_layer.async_connect(endpoint.endpoint(), use_tuple);
      if (!connect_error) break;
      co_await throw_if_cancelled();
      tcp_layer.close();  // a socket left open by a failed connect keeps that address's protocol
    }
    if (connect_error) co_return std::pair{connect_error, nullptr};
    // The TLS handshake has the same bound; without it a peer that accepts and
    // then stays silent would stall the connection for good.
    tcp_layer.expires_after(timeouts_.connect);

    SSL* native = ws->next_layer().native_handle();
    // Server name indication carries host names only, never address literals.
    if (!request.host_is_ip_address && SSL_set_tlsext_host_name(native, request.connect_host.c_str()) != 1)
      co_return std::pair{last_ssl_error(), nullptr};
    if (config.validation == ServerCertificateValidation::On) {
      X509_VERIFY_PARAM* param = SSL_get0_param(native);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      const int set = request.host_is_ip_address ? X509_VERIFY_PARAM_set1_ip_asc(param, request.connect_host.c_str())
                                                 : X509_VERIFY_PARAM_set1_host(param, request.connect_host.c_str(), 0);
      if (set != 1) co_return std::pair{last_ssl_error(), nullptr};
    }
    auto [tls_error] = co_await ws->next_layer().async_handshake(ssl::stream_base::client, use_tuple);
    if (tls_error) co_return std::pair{tls_error, nullptr};
    tcp_layer.expires_never();

    signaling_connection_detail::configure_websocket(*ws, timeouts_.idle);
    ws->set_option(
        websocket::stream_base::decorator([authorization = request.authorization](websocket::request_type& req) {
          req.set(http::field::authorization, authorization);
        }));
    auto [handshake_error] = co_await ws->async_handshake(request.host_header, request.target, use_tuple);
    if (handshake_error) co_return std::pair{handshake_error, nullptr};
    ws->text(true);

    const auto hello_error = co_await send_hello(*ws);
    if (hello_error) co_return std::pair{hello_error, nullptr};
    co_return std::pair{error_code{}, std::move(ws)};
  }

  // The first frame on every new socket, with a correlation id of its own.
  net::awaitable<error_code> send_hello(WebSocket& ws) {
    const SignalingServerMessage hello{"hello", new_uuid_v4(), std::nullopt, std::nullopt};
    const std::string text = get_message_text(hello);
    log::debug(kTarget, "<{}> - Send: {}", name(), text);
    auto [ec, written] = co_await ws.async_write(net::buffer(text), use_tuple);
    co_return ec;
  }

  net::awaitable<void> send_signaling_messages() {
    auto receiver = co_await connection_->outgoing_receiver().lock();
    for (;;) {
      std::optional<SignalingServerMessage> record = co_await receiver->receive();
      if (!record) {
        co_await throw_if_cancelled();
        co_return;  // every sender gone
      }
      co_await send_signaling_message(std::move(*record));
    }
  }

  // Returns once the record is sent; retries every second on whichever
  // socket is current, so nothing is dropped and the order holds.
  net::awaitable<void> send_signaling_message(SignalingServerMessage record) {
    const std::string text = get_message_text(record);
    // A record whose owner went while it waited (for an unreachable server,
    // say) is not sent.
    if (!record.still_wanted()) {
      log::debug(kTarget, "<{}> - Not sent, no longer wanted: {}", name(), outside_text(text));
      co_return;
    }
    log::debug(kTarget, "<{}> - Send: {}", name(), outside_text(text));
    for (;;) {
      if (!record.still_wanted()) co_return;
      error_code ec;
      {
        auto socket = co_await socket_.lock();
        std::shared_ptr<WebSocket> ws = *socket;
        std::tie(ec, std::ignore) = co_await ws->async_write(net::buffer(text), use_tuple);
      }
      if (!ec) co_return;
      co_await throw_if_cancelled();
      log::warn(kTarget, "<{}> - Error when trying to send message: {}", name(), ec.message());
      co_await delay_(kSendRetryDelay);
    }
  }

  net::awaitable<void> receive_signaling_messages(std::shared_ptr<WebSocket> ws) {
    for (;;) {
      const error_code ec = co_await receive_pass(ws);
      co_await throw_if_cancelled();
      // Whatever is still writing on the old socket (a ping, a record) ends now.
      beast::get_lowest_layer(*ws).close();
      if (const auto left_out = frame_warnings_.take_left_out())
        log::warn(kTarget, "<{}> - {}", name(), log::left_out_text(left_out));
      if (ec == websocket::error::message_too_big) {
        log::warn(kTarget, "<{}> - Failed to receive message: message over {} bytes", name(), signaling_message_limit);
      } else if (ec) {
        log::warn(kTarget, "<{}> - Failed to receive message: {}", name(), ec.message());
      }
      log::info(kTarget, "<{}> - Renew WebSocket connection", name());
      if (Clock::now() - connected_at_ < timeouts_.settled) {
        co_await back_off();
      } else {
        delay_step_ = kFirstDelay;
      }
      auto fresh = co_await create_websocket_session();
      auto socket = co_await socket_.lock();
      *socket = fresh;
      ws = std::move(fresh);  // the old socket is freed once its last write has ended
    }
  }

  // One receive pass with its keep-alive beside it.
  net::awaitable<error_code> receive_pass(std::shared_ptr<WebSocket> ws) {
    last_pong_ = Clock::now();
    auto outcome = co_await race(try_receive_signaling_messages(*ws), keep_alive(ws));
    if (outcome.index() == 0) co_return std::get<0>(outcome);
    co_return beast::error::timeout;
  }

  // A ping every half idle bound, whatever the server sends: frames that keep
  // arriving say nothing of the way back. A socket without a pong for the
  // whole bound is closed, which ends the read; returns then.
  net::awaitable<void> keep_alive(std::shared_ptr<WebSocket> ws) {
    net::steady_timer timer(co_await net::this_coro::executor);
    // One ping at a time (Beast runs it beside a write, as its own idle pings).
    auto ping_in_flight = std::make_shared<bool>(false);
    for (;;) {
      timer.expires_after(timeouts_.idle / 2);
      co_await timer.async_wait(net::use_awaitable);
      if (Clock::now() - last_pong_ >= timeouts_.idle) {
        beast::get_lowest_layer(*ws).close();
        co_return;
      }
      if (*ping_in_flight) continue;
      *ping_in_flight = true;
      ws->async_ping({}, [ws, ping_in_flight](error_code) { *ping_in_flight = false; });
    }
  }

  // Success when the server closed the WebSocket in an orderly way.
  net::awaitable<error_code> try_receive_signaling_messages(WebSocket& ws) {
    // Control frames come out through this callback, inside async_read; they
    // are handled like any other frame, except the empty pongs that answer
    // our keep-alive pings (the only pings we send, and they carry nothing).
    // An exception must not unwind through Beast's read: it is kept, the
    // socket closed, and it is rethrown here, so that it ends the task as
    // one from a data frame does.
    std::exception_ptr failure;
    ws.control_callback([this, &ws, &failure](websocket::frame_type kind, beast::string_view payload) {
      if (failure) return;
      if (kind == websocket::frame_type::pong && payload.empty()) {
        last_pong_ = Clock::now();
        return;
      }
      try {
        handle_frame(std::string_view(payload.data(), payload.size()));
      } catch (...) {
        failure = std::current_exception();
        // Beast's read goes on after the callback (a pong to send, the next
        // frame to read): only a closed socket ends it.
        beast::get_lowest_layer(ws).close();
      }
    });
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, size] = co_await ws.async_read_some(buffer, kReadPiece, use_tuple);
      if (failure) {
        ws.control_callback();
        std::rethrow_exception(failure);
      }
      if (ec) {
        ws.control_callback();
        if (ec == websocket::error::closed) co_return error_code{};
        co_return ec;
      }
      if (buffer.size() > signaling_message_limit) {
        ws.control_callback();
        co_return websocket::error::message_too_big;
      }
      if (!ws.is_message_done()) continue;
      const auto data = buffer.cdata();
      const std::string payload(static_cast<const char*>(data.data()), data.size());
      buffer.consume(buffer.size());
      handle_frame(payload);
    }
  }

  void handle_frame(std::string_view payload) {
    if (log::enabled(log::Level::Debug, kTarget))
      log::debug(kTarget, "<{}> - Received: {}", name(), frame_log_text(payload));
    if (!is_valid_utf8(payload)) {
      if (admit_frame_warning()) log::warn(kTarget, "<{}> - Non-text message received", name());
      return;
    }
    if (auto result = handle_message_(payload); !result && admit_frame_warning())
      log::warn(kTarget, "<{}> - Failed to process message {}: {}", name(), frame_log_text(payload), result.error());
  }

  // The server decides how many frames earn a WARN: past a burst, they are
  // counted, and the count is written before the next one that passes.
  bool admit_frame_warning() {
    const auto verdict = frame_warnings_.next();
    if (verdict.write && verdict.left_out > 0)
      log::warn(kTarget, "<{}> - {}", name(), log::left_out_text(verdict.left_out));
    return verdict.write;
  }

  std::shared_ptr<BodyWornSignalingServerConnection> connection_;
  BodyWornSignalingServerConnection::MessageHandler handle_message_;
  Delay delay_;
  ConnectionTimeouts timeouts_;
  // The current socket. Its guard is the write side: taken per send attempt,
  // and by the receive loop to put a renewed socket in place.
  AsyncMutex<std::shared_ptr<WebSocket>> socket_;
  std::chrono::seconds delay_step_ = kFirstDelay;
  Clock::time_point connected_at_;
  Clock::time_point last_pong_;
  log::RepeatLimiter frame_warnings_;
};

net::awaitable<void> run_connection_task(std::shared_ptr<BodyWornSignalingServerConnection> connection,
                                         BodyWornSignalingServerConnection::MessageHandler handle_message, Delay delay,
                                         ConnectionTimeouts timeouts) {
  ConnectionTask task(std::move(connection), std::move(handle_message), std::move(delay), timeouts);
  co_await task.process_messages();
}

}  // namespace

net::awaitable<void> BodyWornSignalingServerConnection::process_messages(
    std::shared_ptr<BodyWornSignalingServerConnection> connection, MessageHandler handle_message, Delay delay,
    ConnectionTimeouts timeouts) {
  // A strand of our own: the two loops share one socket whatever executor the caller spawned us on.
  co_await run_on_own_strand(
      run_connection_task(std::move(connection), std::move(handle_message), std::move(delay), timeouts));
}

}  // namespace corvane
