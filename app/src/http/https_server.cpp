#include "kvo_corvane/http/https_server.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <source_location>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "corvane/runtime/delay.hpp"
#include "corvane/runtime/panic.hpp"
#include "corvane/runtime/platform.hpp"
#include "corvane/runtime/spawn.hpp"
#include "https_server_internal.hpp"

namespace kvo_corvane {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using https_detail::TlsStream;
using net::ip::tcp;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

corvane::HttpResponse empty_response(unsigned status) {
  corvane::HttpResponse response;
  response.status = status;
  response.body = std::string();
  return response;
}

// Reads until the buffered bytes either are the HTTP/2 preface or can no
// longer become it. False on a read failure (the client is gone).
net::awaitable<bool> read_until_protocol_known(TlsStream& stream, boost::beast::flat_buffer& buffer) {
  for (;;) {
    const auto data = buffer.cdata();
    const std::string_view seen(static_cast<const char*>(data.data()), data.size());
    const auto n = std::min(seen.size(), http2_preface.size());
    if (seen.substr(0, n) != http2_preface.substr(0, n) || n == http2_preface.size()) co_return true;
    auto [ec, got] = co_await stream.async_read_some(buffer.prepare(4096), use_tuple);
    if (ec) co_return false;
    buffer.commit(got);
  }
}

bool starts_with_preface(const boost::beast::flat_buffer& buffer) {
  const auto data = buffer.cdata();
  return std::string_view(static_cast<const char*>(data.data()), data.size()).starts_with(http2_preface);
}

net::awaitable<boost::system::error_code> handshake(TlsStream& stream) {
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
  co_return ec;
}

net::awaitable<bool> readable(tcp::socket& socket) {
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
  co_return !ec;
}

void close(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

net::awaitable<void> serve_requests(TlsStream& stream, boost::beast::flat_buffer& buffer,
                                    const https_detail::ConnectionContext& context, https_detail::IdleLimit& idle,
                                    https_detail::WriteProgress& writes) {
  if (starts_with_preface(buffer)) {
    co_await https_detail::serve_http2(stream, buffer, context, idle, writes);
  } else {
    co_await https_detail::serve_http1(stream, buffer, context, idle, writes);
  }
}

// The connection from the end of its handshake to the close. False when a
// write stalled: its client reads nothing, so the connection is dropped at
// once (which also frees what the kernel still queues for it).
net::awaitable<bool> serve_protocol(TlsStream& stream, const https_detail::ConnectionContext& context) {
  // The idle limit runs from the end of the handshake: telling the protocols
  // apart is part of the first request head.
  https_detail::IdleLimit idle(context.options.idle_timeout);
  https_detail::WriteProgress writes(context.options.write_timeout);
  boost::beast::flat_buffer buffer;
  auto known = co_await https_detail::race(read_until_protocol_known(stream, buffer), idle.expired());
  if (known.index() != 0 || !std::get<0>(known)) co_return true;
  auto served = co_await https_detail::race(serve_requests(stream, buffer, context, idle, writes), writes.stalled());
  // A client that does not read would not take a close_notify either.
  if (served.index() != 0) co_return false;
  // close_notify, so that a client reading to the end of the stream sees a
  // clean end; bounded, since the peer need not answer.
  co_await https_detail::race(
      [](TlsStream& s) -> net::awaitable<bool> {
        co_await s.async_shutdown(use_tuple);
        co_return true;
      }(stream),
      corvane::timer_delay(std::chrono::seconds(1)));
  co_return true;
}

// Reads and drops what the client still sends, until it closes its side.
net::awaitable<void> drain(tcp::socket& socket) {
  char scratch[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(net::buffer(scratch), use_tuple);
    if (ec) co_return;
  }
}

// Closing a socket with unread input makes the kernel reset the connection,
// and a reset can destroy what was sent last (a GOAWAY, an error response)
// before the client read it. A client may well still be sending (requests,
// resets, a body): so the sending side ends first, and what arrives after is
// dropped until the client closes too, for at most a second.
net::awaitable<void> linger_close(tcp::socket socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  co_await https_detail::race(drain(socket), corvane::timer_delay(std::chrono::seconds(1)));
  close(socket);
}

// From the first bytes of the client on: the TLS state exists only here, and
// a place among the handshakes is held until the handshake ended.
net::awaitable<void> serve_tls(tcp::socket socket, TlsConfig tls,
                               std::shared_ptr<const https_detail::ConnectionContext> context,
                               std::chrono::steady_clock::time_point deadline) {
  std::optional<TlsStream> stream(std::in_place, std::move(socket), *tls);
  {
    struct Release {
      https_detail::HandshakeSlots& slots;
      ~Release() { slots.release(); }
    } release{*context->handshakes};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto shaken = co_await https_detail::race(handshake(*stream), corvane::timer_delay(left));
    if (shaken.index() != 0 || std::get<0>(shaken)) {
      close(stream->next_layer());
      co_return;
    }
  }
  const bool writes_flowed = co_await serve_protocol(*stream, *context);
  if (!writes_flowed) {
    close(stream->next_layer());
    co_return;
  }
  // The TLS state goes before the lingering: only the socket is left.
  tcp::socket plain(std::move(stream->next_layer()));
  stream.reset();
  co_await linger_close(std::move(plain));
}

// One connection, from the accept to the close. Until its client sends its
// first bytes (the ClientHello) it is only its socket; a failed or timed-out
// handshake closes it without a log line.
net::awaitable<void> serve_connection(tcp::socket socket, TlsConfig tls,
                                      std::shared_ptr<const https_detail::ConnectionContext> context) {
  const auto deadline = std::chrono::steady_clock::now() + context->options.handshake_timeout;
  auto spoke = co_await https_detail::race(readable(socket), corvane::timer_delay(context->options.handshake_timeout));
  // A handshake slot is asked for only once the client spoke.
  bool slot = false;
  if (spoke.index() == 0 && std::get<0>(spoke)) slot = co_await context->handshakes->acquire(deadline);
  if (!slot) {
    close(socket);
    co_return;
  }
  co_await serve_tls(std::move(socket), std::move(tls), std::move(context), deadline);
}

}  // namespace

namespace https_detail {

HttpRequest make_request(std::string method, std::string_view target) {
  HttpRequest request;
  request.method = std::move(method);
  if (!target.starts_with('/')) {
    // Absolute form, which HTTP/1.1 servers must accept: routed by its path.
    if (auto uri = boost::urls::parse_absolute_uri(target)) {
      const auto path = uri->encoded_path();
      request.path = path.empty() ? std::string("/") : std::string(path.data(), path.size());
      if (uri->has_query()) {
        const auto query = uri->encoded_query();
        request.query = parse_query_map(std::string_view(query.data(), query.size()));
      }
      return request;
    }
  }
  const auto q = target.find('?');
  request.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) request.query = parse_query_map(target.substr(q + 1));
  return request;
}

net::awaitable<bool> HandshakeSlots::acquire(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (free_ > 0) {
      --free_;
      co_return true;
    }
    waiter = std::make_shared<Waiter>(co_await net::this_coro::executor);
    waiter->timer.expires_at(deadline);
    waiters_.push_back(waiter);
  }
  co_await waiter->timer.async_wait(use_tuple);
  std::lock_guard lock(mutex_);
  if (waiter->granted) co_return true;  // also when its time ran out just then: the place is its own
  std::erase(waiters_, waiter);
  co_return false;
}

void HandshakeSlots::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
  }
  // The timer belongs to the waiter's strand.
  net::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
}

net::awaitable<void> WriteProgress::stalled() const {
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (writing_ && now >= last_progress_ + limit_) co_return;
    const auto wait = writing_ ? last_progress_ + limit_ - now : std::chrono::steady_clock::duration(limit_);
    co_await corvane::timer_delay(std::chrono::ceil<std::chrono::milliseconds>(wait));
  }
}

net::awaitable<void> IdleLimit::expired() const {
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (in_flight_ == 0 && now >= deadline_) co_return;
    const auto wait = in_flight_ == 0 ? deadline_ - now : std::chrono::steady_clock::duration(limit_);
    co_await corvane::timer_delay(std::chrono::ceil<std::chrono::milliseconds>(wait));
  }
}

}  // namespace https_detail

Router& Router::get(std::string path, RequestHandler handler) {
  get_routes_.insert_or_assign(std::move(path), std::move(handler));
  return *this;
}

net::awaitable<corvane::HttpResponse> Router::dispatch(const HttpRequest& request) const {
  const auto route = get_routes_.find(request.path);
  if (route == get_routes_.end()) co_return empty_response(404);
  if (request.method != "GET" && request.method != "HEAD") {
    auto response = empty_response(405);
    response.headers.emplace_back("Allow", "GET,HEAD");
    co_return response;
  }
  co_return co_await route->second(request);
}

HttpsServer::HttpsServer(tcp::acceptor listener, TlsConfig tls, Router router, HttpsServerOptions options)
    : listener_(std::move(listener)),
      tls_(std::move(tls)),
      router_(std::make_shared<const Router>(std::move(router))),
      options_(std::move(options)) {}

tcp::endpoint HttpsServer::local_endpoint() const {
  boost::system::error_code ec;
  return listener_.local_endpoint(ec);
}

net::awaitable<corvane::VoidResult> HttpsServer::run() {
  boost::system::error_code ec;
  if (!listener_.is_open()) ec = net::error::bad_descriptor;
  if (!ec) listener_.non_blocking(true, ec);
  if (ec) co_return corvane::fail("{}", corvane::platform::os_error_text(ec.value()));

  const net::any_io_executor connections =
      options_.connection_executor ? options_.connection_executor : listener_.get_executor();
  auto context = std::make_shared<const https_detail::ConnectionContext>(https_detail::ConnectionContext{
      router_, options_,
      std::make_shared<https_detail::HandshakeSlots>(std::max<std::size_t>(1, options_.max_handshakes))});
  for (;;) {
    auto [accept_ec, socket] = co_await listener_.async_accept(net::make_strand(connections), use_tuple);
    const bool stopped = corvane::is_cancelled(co_await net::this_coro::cancellation_state);
    if (stopped) co_return corvane::VoidResult();
    if (accept_ec) {
      const bool waited = co_await corvane::sleep_for(options_.accept_retry_delay);
      if (!waited) co_return corvane::VoidResult();
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    // Straight on the socket's strand: corvane::spawn would wrap it in a
    // strand of its own, and every completion of the connection would then
    // pass through two strand queues.
    const auto strand = socket.get_executor();
    net::co_spawn(strand, serve_connection(std::move(socket), tls_, context), [](std::exception_ptr e) {
      if (e) corvane::report_escaped_exception(e, std::source_location::current());
    });
  }
}

}  // namespace kvo_corvane
