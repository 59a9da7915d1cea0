#pragma once

// The HTTPS front end: an accept loop on a bound listener, one task per
// connection (TLS handshake under a time limit, then HTTP/1.1, or HTTP/2 when
// the client opens with the HTTP/2 connection preface; no ALPN), path
// routing, the query map, and streaming response bodies.
//
// A streaming body (corvane::ResponseBody) goes out chunk by chunk, each
// chunk one HTTP/1.1 chunk or one HTTP/2 DATA frame, in order and with no
// length announced. The server destroys the body when it ended or the client
// went away (a failed write, or a failed read while streaming), which is
// what tears a session down. ResponseBody::next() must complete on
// cancellation (the body channel's receive does).
//
// Limits against clients that hold resources: a connection costs its socket
// only until its client sends its first bytes; at most max_handshakes TLS
// handshakes are under way at once (a further client waits for a place
// within its handshake time); connections idle past
// HttpsServerOptions::idle_timeout are closed, a request included until it
// was read whole (a request body is read and dropped: no route takes one);
// a write that makes no progress for write_timeout ends its connection; an
// HTTP/2 connection advertises and enforces at most 100 concurrent streams
// (each further stream is reset with REFUSED_STREAM), and its client may
// reset only so many streams (then GOAWAY).

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "corvane/runtime/error.hpp"
#include "corvane/streaming/http_response.hpp"
#include "kvo_corvane/http/tls_config.hpp"

namespace kvo_corvane {

// Query parameters after form decoding; a name given twice keeps its last value.
using QueryMap = std::map<std::string, std::string>;

struct HttpRequest {
  std::string method;  // as sent: "GET", "HEAD", ...
  // The request target up to "?", not decoded; of an absolute-form target
  // ("https://host:port/mkv?...") only the path.
  std::string path;
  QueryMap query;
};

using RequestHandler = std::function<boost::asio::awaitable<corvane::HttpResponse>(const HttpRequest&)>;

// Form decoding of a query string (without the "?"): percent escapes decoded,
// "+" read as a space, empty pairs skipped, a name without "=" has the empty
// value. Never fails: a malformed escape stays as it is, and bytes that are
// not UTF-8 become U+FFFD.
QueryMap parse_query_map(std::string_view query);

// Routes by exact path. A GET route also answers HEAD (same handler, the
// server leaves the body out); another method on a routed path gets 405, an
// unknown path 404, both with an empty body.
class Router {
 public:
  Router& get(std::string path, RequestHandler handler);
  boost::asio::awaitable<corvane::HttpResponse> dispatch(const HttpRequest& request) const;

 private:
  std::map<std::string, RequestHandler, std::less<>> get_routes_;
};

struct HttpsServerOptions {
  // From the accept to the end of the TLS handshake.
  std::chrono::milliseconds handshake_timeout{10'000};
  // Handshakes under way at once: each holds TLS state, from the client's
  // first bytes on.
  std::size_t max_handshakes = 256;
  // A connection with no request in flight that has not completed a request
  // head within this time is closed (HTTP/1.1 and HTTP/2 alike); bytes that
  // trickle in do not extend it, and a streaming response is never cut.
  std::chrono::milliseconds idle_timeout{30'000};
  // A write that makes no progress for this long ends its connection, and
  // what was queued for it goes with it.
  std::chrono::milliseconds write_timeout{30'000};
  std::chrono::milliseconds accept_retry_delay{50};
  // Where connection tasks run (each on a strand of its own); the
  // listener's executor when empty.
  boost::asio::any_io_executor connection_executor;
};

class HttpsServer {
 public:
  // `listener` is bound and listening already; nothing is accepted before run().
  HttpsServer(boost::asio::ip::tcp::acceptor listener, TlsConfig tls, Router router, HttpsServerOptions options = {});

  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // The accept loop; the server must outlive it. A failed accept is retried
  // after accept_retry_delay, without a log line. Returns an error only when
  // the listener cannot be used at all; returns success when the awaiting
  // task is cancelled. Connection tasks run on after run() returned.
  boost::asio::awaitable<corvane::VoidResult> run();

 private:
  boost::asio::ip::tcp::acceptor listener_;
  TlsConfig tls_;
  std::shared_ptr<const Router> router_;
  HttpsServerOptions options_;
};

}  // namespace kvo_corvane
