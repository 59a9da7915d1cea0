// HTTP/1.1 on one TLS connection, with Boost.Beast for parsing and the
// header text; streaming bodies go out as chunked transfer coding that we
// frame ourselves, so that many queued chunks fit in one TLS write.

#include <cstdint>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "https_server_body.hpp"
#include "https_server_internal.hpp"

namespace kvo_corvane::https_detail {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// Bytes a client may send ahead (a pipelined request) while a response is
// pending or streaming; past that it is cut off.
constexpr std::size_t read_ahead_limit = 64 * 1024;

struct RequestInfo {
  unsigned version = 11;
  bool keep_alive = true;
  bool head = false;
};

std::string header_text(const corvane::HttpResponse& response, const RequestInfo& info, bool streaming, bool chunked,
                        bool keep_alive, std::size_t content_length) {
  http::response<http::empty_body> header;
  header.version(info.version);
  header.result(response.status);
  for (const auto& [name, value] : response.headers) header.insert(name, value);
  if (streaming) {
    if (chunked) header.set(http::field::transfer_encoding, "chunked");
  } else {
    header.content_length(content_length);
  }
  header.keep_alive(keep_alive);
  std::ostringstream out;
  out << header.base();
  return std::move(out).str();
}

void append_chunk(std::string& out, std::span<const std::uint8_t> chunk, bool chunked) {
  if (chunk.empty()) return;  // an empty chunk would read as the end of the body
  if (chunked) fmt::format_to(std::back_inserter(out), "{:x}\r\n", chunk.size());
  out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  if (chunked) out += "\r\n";
}

net::awaitable<bool> write_all(TlsStream& stream, WriteProgress& writes, const std::string& data) {
  if (data.empty()) co_return true;
  co_return co_await writes.write(stream, net::buffer(data));
}

// Completes only when the client is gone (read failure or end of stream),
// or sent more than it may ahead of our response.
net::awaitable<bool> watch_client(TlsStream& stream, beast::flat_buffer& buffer) {
  while (buffer.size() < read_ahead_limit) {
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), use_tuple);
    if (ec) co_return false;
    buffer.commit(n);
  }
  co_return false;
}

// True when the body ended and the connection may go on.
net::awaitable<bool> stream_body(TlsStream& stream, WriteProgress& writes, std::string header,
                                 corvane::ResponseBody& body, bool chunked) {
  // The head goes out before the first chunk is there.
  const bool head_written = co_await write_all(stream, writes, header);
  if (!head_written) co_return false;
  keep_tls_buffers(stream);
  BodyGroups groups(body);
  std::string out;
  for (;;) {
    out.clear();
    const bool more = co_await groups.next([&](corvane::BodyGroup&& group) {
      for (std::size_t i = 0; i < group.size(); ++i) append_chunk(out, group[i], chunked);
    });
    if (!more) {
      if (chunked) co_return co_await write_all(stream, writes, "0\r\n\r\n");
      co_return false;  // without chunks only the close ends the body
    }
    const bool written = co_await write_all(stream, writes, out);
    if (!written) co_return false;
  }
}

// True when the connection may serve another request.
net::awaitable<bool> write_response(TlsStream& stream, WriteProgress& writes, beast::flat_buffer& buffer,
                                    corvane::HttpResponse response, const RequestInfo& info) {
  if (auto* text = std::get_if<std::string>(&response.body)) {
    std::string out = header_text(response, info, false, false, info.keep_alive, text->size());
    if (!info.head) out += *text;
    co_return co_await write_all(stream, writes, out) && info.keep_alive;
  }
  auto body = std::move(std::get<std::unique_ptr<corvane::ResponseBody>>(response.body));
  const bool chunked = info.version >= 11;
  const bool keep_alive = info.keep_alive && chunked;
  std::string header = header_text(response, info, true, chunked, keep_alive, 0);
  if (info.head || !body) {
    body.reset();
    co_return co_await write_all(stream, writes, header) && keep_alive;
  }
  const auto outcome =
      co_await race(stream_body(stream, writes, std::move(header), *body, chunked), watch_client(stream, buffer));
  body.reset();
  co_return outcome.index() == 0 && std::get<0>(outcome) && keep_alive;
}

bool is_http_error(const boost::system::error_code& ec) {
  return ec.category() == boost::system::error_code(http::error::bad_method).category();
}

// A request body, read and dropped as it arrives: no route takes one, and
// one that is buffered would hold its announced length per connection.
struct DroppedBody {
  struct value_type {};

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, boost::system::error_code& ec) {
      ec = {};
      return net::buffer_size(buffers);
    }
    void finish(boost::system::error_code& ec) { ec = {}; }
  };
};

using RequestParser = http::request_parser<DroppedBody>;

// The whole request, its body included.
net::awaitable<boost::system::error_code> read_request(TlsStream& stream, beast::flat_buffer& buffer,
                                                       RequestParser& parser) {
  auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
  if (!ec && !parser.is_done()) std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, use_tuple);
  co_return ec;
}

}  // namespace

net::awaitable<void> serve_http1(TlsStream& stream, beast::flat_buffer& buffer, const ConnectionContext& context,
                                 IdleLimit& idle, WriteProgress& writes) {
  for (;;) {
    RequestParser parser;
    parser.body_limit(1024 * 1024);
    // Between requests the connection is idle: the next request, its body
    // included, must be complete in time, however its bytes trickle in.
    auto read = co_await race(read_request(stream, buffer, parser), idle.expired());
    if (read.index() != 0) co_return;
    const boost::system::error_code ec = std::get<0>(read);
    if (ec) {
      if (is_http_error(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message) {
        // A request we cannot read: answer it, then close.
        corvane::HttpResponse bad;
        bad.status = ec == http::error::body_limit ? 413 : 400;
        bad.body = std::string();
        co_await write_all(stream, writes, header_text(bad, RequestInfo{11, false, false}, false, false, false, 0));
      }
      co_return;
    }
    auto& message = parser.get();
    RequestInfo info{message.version(), message.keep_alive(), message.method() == http::verb::head};
    const HttpRequest request = make_request(std::string(message.method_string()), message.target());

    idle.request_began();
    struct Ended {
      IdleLimit& idle;
      ~Ended() { idle.request_ended(); }
    } ended{idle};
    // The client leaving while the handler waits drops the handler.
    auto answered = co_await race(context.router->dispatch(request), watch_client(stream, buffer));
    if (answered.index() != 0) co_return;
    const bool go_on = co_await write_response(stream, writes, buffer, std::move(std::get<0>(answered)), info);
    if (!go_on) co_return;
  }
}

}  // namespace kvo_corvane::https_detail
