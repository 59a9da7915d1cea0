#include "kvo_corvane/http/https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "kvo_testing/sanitizers.hpp"
#ifdef KVO_TEST_ADDRESS_SANITIZER
#include <sanitizer/allocator_interface.h>
#endif

#include "corvane/runtime/channel.hpp"
#include "corvane/runtime/panic.hpp"
#include "kvo_testing/temp_dir.hpp"
#include "kvo_testing/test_pki.hpp"
#include "kvo_testing/test_runtime.hpp"
#include "kvo_testing/wait_until.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using namespace std::chrono_literals;
using corvane::BodyChunk;
using corvane::BodyGroup;
using corvane::HttpResponse;
using kvo_corvane::HttpRequest;
using kvo_testing::wait_until;

// AddressSanitizer gives every allocation redzones and a header of its own,
// so memory bounds on our own allocations are wider in a sanitizer build.
using kvo_testing::address_sanitizer;

// A streaming body fed by the test; records its destruction.
class ChannelBody : public corvane::ResponseBody {
 public:
  ChannelBody(corvane::Receiver<BodyGroup> rx, std::shared_ptr<std::atomic<bool>> dropped)
      : rx_(std::move(rx)), dropped_(std::move(dropped)) {}
  ~ChannelBody() override { dropped_->store(true); }
  net::awaitable<std::optional<BodyGroup>> next() override { co_return co_await rx_.receive(); }
  std::optional<BodyGroup> try_next() override { return rx_.try_receive(); }

 private:
  corvane::Receiver<BodyGroup> rx_;
  std::shared_ptr<std::atomic<bool>> dropped_;
};

HttpResponse streaming_response(corvane::Receiver<BodyGroup> rx, std::shared_ptr<std::atomic<bool>> dropped) {
  HttpResponse response;
  response.headers = {{"Content-Type", "video/x-matroska"}, {"Cache-Control", "no-cache"}};
  response.body = std::unique_ptr<corvane::ResponseBody>(new ChannelBody(std::move(rx), std::move(dropped)));
  return response;
}

// Sets a flag when the handler's frame is destroyed (it returned or was dropped).
struct FrameGuard {
  std::shared_ptr<std::atomic<bool>> flag;
  ~FrameGuard() { flag->store(true); }
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// A client TLS configuration presenting `cert`; the server is not checked.
SslCtxPtr client_tls(const kvo_testing::IssuedCertificate& cert) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (ctx && (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.cert.c_str()) != 1 ||
              SSL_CTX_use_PrivateKey_file(ctx.get(), cert.key.c_str(), SSL_FILETYPE_PEM) != 1))
    ctx.reset();
  return ctx;
}

// A blocking TLS client on a plain socket, for what curl will not do: send
// nothing, trickle a request byte by byte, speak raw HTTP/2. Every call is
// bounded by a time limit.
class RawTlsClient {
 public:
  RawTlsClient(unsigned short port, SSL_CTX* ctx, std::chrono::milliseconds limit = 10s) {
    // A server that closes while this client still writes must give the
    // client EPIPE, not end the test process (curl, the only child this
    // test starts, ignores SIGPIPE itself).
    ::signal(SIGPIPE, SIG_IGN);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    set_limit(limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return;
    ssl_ = SSL_new(ctx);
    if (!ssl_) return;
    SSL_set_fd(ssl_, fd_);
    connected_ = SSL_connect(ssl_) == 1;
    ERR_clear_error();
  }
  ~RawTlsClient() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  RawTlsClient(const RawTlsClient&) = delete;
  RawTlsClient& operator=(const RawTlsClient&) = delete;

  // The TCP connection and the TLS handshake both completed in time.
  bool connected() const { return connected_; }

  // False once a write failed or timed out; every later call is false too.
  bool send(std::string_view data) {
    // OpenSSL takes only the same bytes again after a failed SSL_write;
    // others are a fatal error, after which not even the bytes the server
    // sent before closing (a GOAWAY) could be read.
    if (write_failed_) return false;
    set_limit(10s);
    while (!data.empty()) {
      const int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (n <= 0) {
        note_reset(n);
        ERR_clear_error();
        write_failed_ = true;
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Appends what arrives within `limit`: the byte count, 0 when nothing
  // came, -1 when the server closed the connection.
  int read_some(std::string& out, std::chrono::milliseconds limit) {
    set_limit(limit);
    char buf[16 * 1024];
    const int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      return n;
    }
    note_reset(n);
    const int error = SSL_get_error(ssl_, n);
    ERR_clear_error();
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? 0 : -1;
  }

  // Whether the server reset the connection (as the kernel does for a socket
  // closed with input unread) instead of closing it.
  bool was_reset() const { return reset_; }

  // True when the server closes the connection within `limit`.
  bool closed_within(std::chrono::milliseconds limit, std::string* received = nullptr) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string data;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      if (read_some(data, left) < 0) break;
    }
    if (received) *received = data;
    return true;
  }

 private:
  // After a failed SSL call, before anything else touches errno.
  void note_reset(int result) {
    const int error = errno;
    if (SSL_get_error(ssl_, result) == SSL_ERROR_SYSCALL && (error == ECONNRESET || error == EPIPE)) reset_ = true;
  }

  void set_limit(std::chrono::milliseconds limit) {
    const auto us = std::max<long long>(1000, std::chrono::duration_cast<std::chrono::microseconds>(limit).count());
    timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
  bool write_failed_ = false;
  bool reset_ = false;
};

struct CurlResult {
  int exit_code = -1;
  std::string body;
  std::string headers;
  std::string info;  // what -w wrote
};

// What a raw HTTP/2 client saw of one GET: the sizes of the response's DATA
// frames and whether the stream ended. Its windows are as large as the
// protocol allows, so that flow control never splits a frame.
struct Http2Body {
  std::vector<std::size_t> frames;
  std::string bytes;
  bool ended = false;
};

Http2Body http2_get(RawTlsClient& client, const char* path, std::chrono::milliseconds limit) {
  Http2Body body;
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return body;
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      callbacks, +[](nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto& b = *static_cast<Http2Body*>(user);
        if (frame->hd.type == NGHTTP2_DATA && frame->hd.length > 0) b.frames.push_back(frame->hd.length);
        if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
          b.ended = true;
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      callbacks, +[](nghttp2_session*, uint8_t, int32_t, const uint8_t* data, size_t len, void* user) {
        static_cast<Http2Body*>(user)->bytes.append(reinterpret_cast<const char*>(data), len);
        return 0;
      });
  nghttp2_session* session = nullptr;
  const int created = nghttp2_session_client_new(&session, callbacks, &body);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) return body;
  std::unique_ptr<nghttp2_session, decltype(&nghttp2_session_del)> owner(session, &nghttp2_session_del);

  const nghttp2_settings_entry window[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, NGHTTP2_MAX_WINDOW_SIZE}};
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, window, 1);
  nghttp2_submit_window_update(session, NGHTTP2_FLAG_NONE, 0, NGHTTP2_MAX_WINDOW_SIZE - 65535);
  auto nv = [](const char* name, const char* value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value)), std::strlen(name), std::strlen(value),
                      NGHTTP2_NV_FLAG_NONE};
  };
  const nghttp2_nv headers[] = {nv(":method", "GET"), nv(":scheme", "https"), nv(":authority", "127.0.0.1"),
                                nv(":path", path)};
  nghttp2_submit_request(session, nullptr, headers, 4, nullptr, nullptr);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!body.ended && std::chrono::steady_clock::now() < end) {
    std::string out;
    const uint8_t* data = nullptr;
    for (ssize_t n; (n = nghttp2_session_mem_send(session, &data)) > 0;)
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    if (!out.empty() && !client.send(out)) break;
    std::string in;
    const int n = client.read_some(in, 50ms);
    if (n < 0) break;
    if (n > 0 && nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(in.data()), in.size()) < 0) break;
  }
  return body;
}

class HttpsServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new kvo_testing::TempDir("kvo-https");
    pki_ = new kvo_testing::TestPki(*dir_ / "pki");
    other_pki_ = new kvo_testing::TestPki(*dir_ / "other", "other test CA");
    server_cert_ = new kvo_testing::IssuedCertificate(pki_->issue("server"));
    client_cert_ = new kvo_testing::IssuedCertificate(pki_->issue("client"));
    foreign_cert_ = new kvo_testing::IssuedCertificate(other_pki_->issue("foreign"));
  }
  static void TearDownTestSuite() {
    delete server_cert_;
    delete client_cert_;
    delete foreign_cert_;
    delete other_pki_;
    delete pki_;
    delete dir_;
  }

  void SetUp() override {
    corvane::set_panic_hook([this](const corvane::PanicInfo& info) {
      std::lock_guard lock(mutex_);
      panics_.push_back(info.message.value_or("?"));
    });
    ::setenv("KVO_SERVER_CERTIFICATE_PATH", server_cert_->cert.c_str(), 1);
    ::setenv("KVO_SERVER_PRIVATE_KEY_PATH", server_cert_->key.c_str(), 1);
    ::setenv("KVO_CERTIFICATE_AUTHORITY_PATH", pki_->ca_cert().c_str(), 1);
  }

  void TearDown() override {
    stop();
    corvane::set_panic_hook(nullptr);
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(panics_.empty()) << panics_.front();
  }

  void start(kvo_corvane::HttpsServerOptions options = {}) {
    auto tls = kvo_corvane::get_tls_config();
    ASSERT_TRUE(tls) << tls.error().message();
    kvo_corvane::Router router;
    router.get("/mkv", [this](const HttpRequest& request) -> net::awaitable<HttpResponse> {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      co_return co_await handler_(request);
    });
    net::ip::tcp::acceptor acceptor(runtime_.io(), {net::ip::make_address("127.0.0.1"), 0});
    server_.emplace(std::move(acceptor), *tls, std::move(router), std::move(options));
    port_ = server_->local_endpoint().port();
    net::co_spawn(runtime_.io(), server_->run(),
                  net::bind_cancellation_slot(stop_signal_.slot(), [this](std::exception_ptr e, corvane::VoidResult r) {
                    EXPECT_FALSE(e);
                    EXPECT_TRUE(r);
                    server_done_.store(true);
                  }));
  }

  void stop() {
    if (!server_ || stopped_) return;
    stopped_ = true;
    net::post(runtime_.io(), [this] { stop_signal_.emit(net::cancellation_type::terminal); });
    EXPECT_TRUE(wait_until([this] { return server_done_.load(); }, 10s));
    runtime_.stop();
  }

  std::string url(const std::string& path_and_query = "/mkv") const {
    return "https://127.0.0.1:" + std::to_string(port_) + path_and_query;
  }

  static std::string client_args(const kvo_testing::IssuedCertificate& cert) {
    return "--cacert '" + pki_->ca_cert().string() + "' --cert '" + cert.cert.string() + "' --key '" +
           cert.key.string() + "'";
  }

  // A curl run that ended, with what it wrote still in its files.
  struct CurlRun {
    int exit_code = -1;
    fs::path body, headers, info;

    CurlResult read() const {
      CurlResult result;
      result.exit_code = exit_code;
      result.body = read_text(body);
      result.headers = read_text(headers);
      result.info = read_text(info);
      return result;
    }
  };

  // curl with our CA and the client certificate unless `tls` says otherwise.
  CurlRun run_curl(const std::string& args, std::optional<std::string> tls = std::nullopt) const {
    static std::atomic<int> counter{0};
    const auto n = std::to_string(counter++);
    CurlRun run{-1, *dir_ / ("body-" + n), *dir_ / ("headers-" + n), *dir_ / ("info-" + n)};
    const std::string command = "curl -sS --max-time 20 " + tls.value_or(client_args(*client_cert_)) + " -o '" +
                                run.body.string() + "' -D '" + run.headers.string() + "' " + args + " > '" +
                                run.info.string() + "' 2>/dev/null";
    const int status = std::system(command.c_str());
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
  }

  CurlResult curl(const std::string& args, std::optional<std::string> tls = std::nullopt) const {
    return run_curl(args, std::move(tls)).read();
  }

  static inline kvo_testing::TempDir* dir_ = nullptr;
  static inline kvo_testing::TestPki* pki_ = nullptr;
  static inline kvo_testing::TestPki* other_pki_ = nullptr;
  static inline kvo_testing::IssuedCertificate* server_cert_ = nullptr;
  static inline kvo_testing::IssuedCertificate* client_cert_ = nullptr;
  static inline kvo_testing::IssuedCertificate* foreign_cert_ = nullptr;

  std::function<net::awaitable<HttpResponse>(const HttpRequest&)> handler_ =
      [](const HttpRequest&) -> net::awaitable<HttpResponse> { co_return HttpResponse::text(200, "hello"); };

  kvo_testing::TestRuntime runtime_{4};
  bool stopped_ = false;
  std::optional<kvo_corvane::HttpsServer> server_;
  net::cancellation_signal stop_signal_;
  std::atomic<bool> server_done_{false};
  unsigned short port_ = 0;
  std::mutex mutex_;
  std::vector<HttpRequest> requests_;
  std::vector<std::string> panics_;
};

TEST(QueryMap, FormDecoding) {
  struct Case {
    std::string query;
    kvo_corvane::QueryMap expected;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"server=s1&target=cam", {{"server", "s1"}, {"target", "cam"}}},
      {"target=a+b%20c&target=last", {{"target", "last"}}},
      {"a%3Db=%26%2B&x+y=1", {{"a=b", "&+"}, {"x y", "1"}}},
      {"session&server=", {{"session", ""}, {"server", ""}}},
      {"&&server=s&", {{"server", "s"}}},
      {"Server=s", {{"Server", "s"}}},
      {"t=%zz%4", {{"t", "%zz%4"}}},
      {"t=%41 \"b\"", {{"t", "A \"b\""}}},
      {"t=%FF%C3%A9", {{"t", "\xEF\xBF\xBD\xC3\xA9"}}},
      {"t=%E2%82", {{"t", "\xEF\xBF\xBD"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(kvo_corvane::parse_query_map(c.query), c.expected);
  }
}

TEST(QueryMap, StopsAtTheEndOfTheView) {
  // The query is a view into the request line: bytes after it are not part of it.
  const std::string line = "server=relay-1&target=no-such-camera HTTP/1.1\r\nHost: x";
  const auto map = kvo_corvane::parse_query_map(std::string_view(line).substr(0, line.find(' ')));
  EXPECT_EQ(map, (kvo_corvane::QueryMap{{"server", "relay-1"}, {"target", "no-such-camera"}}));
}

TEST_F(HttpsServerTest, RoutesAndStatusesOverBothProtocols) {
  start();
  for (const std::string protocol : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(protocol);
    struct Case {
      std::string args;
      std::string status;
      std::string body;
    };
    const std::vector<Case> cases = {
        {"'" + url("/mkv?server=s%201&target=t+2") + "'", "200", "hello"},
        {"-I '" + url() + "'", "200", "(headers)"},
        {"-X POST '" + url() + "'", "405", ""},
        {"-X PUT -d x '" + url() + "'", "405", ""},
        {"'" + url("/other") + "'", "404", ""},
        {"'" + url("/mkv/") + "'", "404", ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.args);
      auto r = curl(protocol + " -w '%{http_code} %{http_version}' " + c.args);
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.info, c.status + (protocol == "--http1.1" ? " 1.1" : " 2"));
      // With -I curl writes the headers where the body would go: no body came.
      EXPECT_EQ(r.body, c.body == "(headers)" ? r.headers : c.body);
    }
    // HEAD shows the GET headers, body length included, but no body.
    auto head = curl(protocol + " -I '" + url() + "'");
    std::string lower = head.headers;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(lower.find("content-length: 5\r\n"), std::string::npos) << head.headers;
  }
  std::lock_guard lock(mutex_);
  ASSERT_EQ(requests_.size(), 6u);  // GET and two HEADs per protocol; 405 and 404 never reach the handler
  EXPECT_EQ(requests_[0].method, "GET");
  EXPECT_EQ(requests_[0].path, "/mkv");
  EXPECT_EQ(requests_[0].query, (kvo_corvane::QueryMap{{"server", "s 1"}, {"target", "t 2"}}));
  EXPECT_EQ(requests_[1].method, "HEAD");
}

TEST_F(HttpsServerTest, KeepAliveForFixedTextAndAlpnGetsHttp11) {
  start();
  // Two transfers in one curl run: the second reuses the first connection.
  auto r = curl("--http1.1 -w '%{num_connects};' '" + url() + "' -o /dev/null '" + url() + "'");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.info, "1;0;");
  // h2 offered by ALPN: the server selects nothing and the client stays on HTTP/1.1.
  r = curl("--http2 -w '%{http_version}' '" + url() + "'");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.info, "1.1");
}

TEST_F(HttpsServerTest, HandshakeRefusesBadClientsAndTheServerGoesOn) {
  start();
  const std::string ca = "--cacert '" + pki_->ca_cert().string() + "'";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"no client certificate", ca},
      {"certificate of another CA",
       ca + " --cert '" + foreign_cert_->cert.string() + "' --key '" + foreign_cert_->key.string() + "'"},
      {"TLS 1.1 only", "--tlsv1.1 --tls-max 1.1 " + client_args(*client_cert_)},
  };
  for (const auto& [what, tls] : refused) {
    SCOPED_TRACE(what);
    auto r = curl("'" + url() + "'", tls);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(r.body, "");
  }
  auto ok = curl("'" + url() + "'");
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.body, "hello");
  std::lock_guard lock(mutex_);
  EXPECT_EQ(requests_.size(), 1u);
}

TEST_F(HttpsServerTest, SilentClientIsClosedByTheHandshakeLimit) {
  kvo_corvane::HttpsServerOptions options;
  options.handshake_timeout = 300ms;
  start(options);
  net::io_context client_io;
  net::ip::tcp::socket socket(client_io);
  socket.connect({net::ip::make_address("127.0.0.1"), port_});
  const auto began = std::chrono::steady_clock::now();
  char byte;
  boost::system::error_code ec;
  std::atomic<bool> done{false};
  std::thread guard([&] {
    // Bounds the blocking read below should the server never close.
    if (!wait_until([&] { return done.load(); }, 10s)) socket.close();
  });
  net::read(socket, net::buffer(&byte, 1), ec);
  done = true;
  guard.join();
  EXPECT_EQ(ec, net::error::eof);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

TEST_F(HttpsServerTest, StreamingBodyArrivesWholeAndInOrder) {
  // Distinct sizes and contents, so a merged, split, dropped or reordered
  // chunk shows.
  std::vector<BodyChunk> chunks;
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    BodyChunk chunk(1 + (i * 37) % 700);
    for (std::size_t k = 0; k < chunk.size(); ++k) chunk[k] = static_cast<std::uint8_t>('a' + (i + k) % 26);
    expected.append(chunk.begin(), chunk.end());
    chunks.push_back(std::move(chunk));
  }
  // Groups of one to five chunks, with empty chunks (which must neither end
  // the body nor make a frame) first, inside, last and alone.
  auto send_groups = [&chunks](const corvane::Sender<BodyGroup>& tx, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end;) {
      BodyGroup group;
      if (i % 7 == 0) group.append({});
      for (std::size_t n = 1 + i % 5; n > 0 && i < end; --n, ++i) {
        group.append(chunks[i]);
        if (i % 11 == 0) group.append({});
      }
      tx.send(std::move(group));
      if (i % 13 == 0) tx.send(BodyGroup(BodyChunk{}));
    }
  };
  std::vector<std::shared_ptr<std::atomic<bool>>> drops;
  handler_ = [&](const HttpRequest&) -> net::awaitable<HttpResponse> {
    auto [tx, rx] = corvane::make_channel<BodyGroup>();
    // Half queued before the response, half while it streams, then the end.
    send_groups(tx, 0, chunks.size() / 2);
    std::thread([tx = std::move(tx), &chunks, send_groups]() mutable {
      for (std::size_t i = chunks.size() / 2; i < chunks.size(); i += 500) {
        send_groups(tx, i, std::min(i + 500, chunks.size()));
        std::this_thread::sleep_for(5ms);
      }
    }).detach();
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    drops.push_back(dropped);
    co_return streaming_response(std::move(rx), dropped);
  };
  start();

  auto raw = curl("--http1.1 --raw '" + url() + "'");
  ASSERT_EQ(raw.exit_code, 0);
  EXPECT_NE(raw.headers.find("Transfer-Encoding: chunked"), std::string::npos) << raw.headers;
  EXPECT_EQ(raw.headers.find("Content-Length"), std::string::npos) << raw.headers;
  EXPECT_NE(raw.headers.find("Content-Type: video/x-matroska\r\nCache-Control: no-cache"), std::string::npos);
  // Every chunk is one chunk of the transfer coding.
  std::size_t pos = 0, index = 0;
  bool framing_ok = true;
  for (;;) {
    const auto eol = raw.body.find("\r\n", pos);
    ASSERT_NE(eol, std::string::npos);
    const auto size = std::stoul(raw.body.substr(pos, eol - pos), nullptr, 16);
    pos = eol + 2;
    if (size == 0) break;
    if (index >= chunks.size() || size != chunks[index].size()) {
      framing_ok = false;
      break;
    }
    pos += size + 2;
    ++index;
  }
  EXPECT_TRUE(framing_ok) << "chunk " << index;
  EXPECT_EQ(index, chunks.size());

  for (const std::string protocol : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(protocol);
    auto r = curl(protocol + " '" + url() + "'");
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.body.size(), expected.size());
    EXPECT_TRUE(r.body == expected);
    EXPECT_EQ(r.headers.find("ontent-length"), std::string::npos) << r.headers;
  }
  // Every non-empty chunk is one DATA frame.
  {
    auto tls = client_tls(*client_cert_);
    ASSERT_TRUE(tls);
    RawTlsClient client(port_, tls.get());
    ASSERT_TRUE(client.connected());
    const auto h2 = http2_get(client, "/mkv", 20s);
    EXPECT_TRUE(h2.ended);
    EXPECT_TRUE(h2.bytes == expected);
    std::vector<std::size_t> sizes;
    for (const auto& chunk : chunks) sizes.push_back(chunk.size());
    EXPECT_TRUE(h2.frames == sizes) << h2.frames.size() << " frames for " << sizes.size() << " chunks";
  }
  EXPECT_TRUE(wait_until(
      [&] {
        for (auto& d : drops)
          if (!d->load()) return false;
        return true;
      },
      10s));
}

TEST_F(HttpsServerTest, ClientLeavingDestroysTheBodyOrDropsTheHandler) {
  std::vector<std::shared_ptr<std::atomic<bool>>> drops;
  std::vector<corvane::Sender<BodyGroup>> senders;  // keep the bodies open
  std::mutex m;
  std::atomic<bool> hang{false};
  auto handler_gone = std::make_shared<std::atomic<bool>>(false);
  handler_ = [&](const HttpRequest&) -> net::awaitable<HttpResponse> {
    if (hang) {
      FrameGuard guard{handler_gone};
      auto [tx, rx] = corvane::make_channel<HttpResponse>();
      auto response = co_await rx.receive();  // never answered while tx lives
      co_return HttpResponse::text(500, "unexpected");
    }
    auto [tx, rx] = corvane::make_channel<BodyGroup>();
    tx.send(BodyGroup(BodyChunk(100, 'x')));
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard lock(m);
      drops.push_back(dropped);
      senders.push_back(std::move(tx));
    }
    co_return streaming_response(std::move(rx), dropped);
  };
  start();
  for (const std::string protocol : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(protocol);
    // An endless body: curl gives up after a second and closes.
    auto r = curl(protocol + " --max-time 1 '" + url() + "'");
    EXPECT_EQ(r.exit_code, 28);  // time-out
    EXPECT_EQ(r.body, std::string(100, 'x'));
    EXPECT_TRUE(wait_until(
        [&] {
          std::lock_guard lock(m);
          return !drops.empty() && drops.back()->load();
        },
        10s));
  }
  hang = true;
  for (const std::string protocol : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(protocol);
    handler_gone->store(false);
    auto r = curl(protocol + " --max-time 1 '" + url() + "'");
    EXPECT_EQ(r.exit_code, 28);
    EXPECT_TRUE(wait_until([&] { return handler_gone->load(); }, 10s));
  }
}

TEST(HttpsServer, RunFailsOnAnUnusableListener) {
  net::io_context io;
  net::ip::tcp::acceptor closed(io);
  kvo_corvane::HttpsServer server(std::move(closed), std::make_shared<net::ssl::context>(net::ssl::context::tls_server),
                                  kvo_corvane::Router());
  std::optional<corvane::VoidResult> result;
  net::co_spawn(io, server.run(), [&](std::exception_ptr, corvane::VoidResult r) { result = std::move(r); });
  io.run_for(5s);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message(), "Bad file descriptor (os error 9)");
}

// A handler that never answers while the client stays (like a camera that
// never comes); counts its calls.
// `ended` counts the calls that have returned, whichever way.
std::function<net::awaitable<HttpResponse>(const HttpRequest&)> waiting_handler(std::atomic<int>& calls,
                                                                                std::atomic<int>& ended) {
  return [&calls, &ended](const HttpRequest&) -> net::awaitable<HttpResponse> {
    ++calls;
    struct Count {
      std::atomic<int>& ended;
      ~Count() { ++ended; }
    } count{ended};
    auto [tx, rx] = corvane::make_channel<HttpResponse>();
    co_await rx.receive();  // ends only when the connection does
    co_return HttpResponse::text(500, "unexpected");
  };
}

TEST_F(HttpsServerTest, AbsoluteFormTargetIsRoutedByItsPath) {
  start();
  const std::string origin = "https://127.0.0.1:" + std::to_string(port_);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {origin + "/mkv?server=s1&target=t+2", "200"},
      {origin + "/mkv", "200"},
      {origin + "/other?server=s1", "404"},
      {origin, "404"},
  };
  for (const auto& [target, status] : cases) {
    SCOPED_TRACE(target);
    auto r = curl("--http1.1 -w '%{http_code}' --request-target '" + target + "' '" + url() + "'");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.info, status);
  }
  std::lock_guard lock(mutex_);
  ASSERT_EQ(requests_.size(), 2u);
  EXPECT_EQ(requests_[0].path, "/mkv");
  EXPECT_EQ(requests_[0].query, (kvo_corvane::QueryMap{{"server", "s1"}, {"target", "t 2"}}));
  EXPECT_TRUE(requests_[1].query.empty());
}

// No request in flight and no complete request head within the idle limit:
// closed, however the bytes trickle in, on both protocols.
TEST_F(HttpsServerTest, IdleConnectionsAreClosedAfterTheLimit) {
  kvo_corvane::HttpsServerOptions options;
  options.idle_timeout = 500ms;
  start(options);
  auto tls = client_tls(*client_cert_);
  ASSERT_TRUE(tls);
  const std::string request = "GET /mkv?server=s&target=t HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string h2_preface_and_settings =
      std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9);
  struct Case {
    const char* what;
    std::function<bool(RawTlsClient&)> act;  // false when the connection closed during it
  };
  const std::vector<Case> cases = {
      {"silent after the handshake", [](RawTlsClient&) { return true; }},
      {"HTTP/1.1 head one byte every 50 ms",
       [&](RawTlsClient& c) {
         std::string ignored;
         for (char byte : request) {
           if (!c.send(std::string_view(&byte, 1)) || c.read_some(ignored, 50ms) < 0) return false;
         }
         return true;
       }},
      {"HTTP/2 preface and settings, then nothing", [&](RawTlsClient& c) { return c.send(h2_preface_and_settings); }},
      {"HTTP/1.1 keep-alive after its response",
       [&](RawTlsClient& c) {
         std::string response;
         if (!c.send(request)) return false;
         while (response.find("hello") == std::string::npos)
           if (c.read_some(response, 5s) <= 0) return false;
         return true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawTlsClient client(port_, tls.get());
    ASSERT_TRUE(client.connected());
    const auto began = std::chrono::steady_clock::now();
    const bool survived_act = c.act(client);
    EXPECT_TRUE(!survived_act || client.closed_within(5s));
    const auto lasted = std::chrono::steady_clock::now() - began;
    EXPECT_GE(lasted, 400ms);
    EXPECT_LT(lasted, 5s);
  }
  std::lock_guard lock(mutex_);
  EXPECT_EQ(requests_.size(), 1u);  // the trickled head never became a request
}

// A request in flight is never cut by the idle limit: neither a handler that
// takes its time nor a body that streams for longer than the limit.
TEST_F(HttpsServerTest, RequestsInFlightOutlastTheIdleLimit) {
  handler_ = [](const HttpRequest&) -> net::awaitable<HttpResponse> {
    net::steady_timer slow(co_await net::this_coro::executor, 700ms);
    co_await slow.async_wait(net::use_awaitable);
    auto [tx, rx] = corvane::make_channel<BodyGroup>();
    std::thread([tx = std::move(tx)] {
      for (int i = 0; i < 7; ++i) {
        tx.send(BodyGroup(BodyChunk(10, static_cast<std::uint8_t>('a' + i))));
        std::this_thread::sleep_for(100ms);
      }
    }).detach();
    co_return streaming_response(std::move(rx), std::make_shared<std::atomic<bool>>(false));
  };
  kvo_corvane::HttpsServerOptions options;
  options.idle_timeout = 300ms;
  start(options);
  for (const std::string protocol : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(protocol);
    auto r = curl(protocol + " '" + url() + "'");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.body, "aaaaaaaaaabbbbbbbbbbccccccccccddddddddddeeeeeeeeeeffffffffffgggggggggg");
  }
}

// The client ignores the advertised limit and opens 110 streams at once,
// before it has read the server's settings: 100 become requests, the other
// 10 are refused as the protocol says, and the connection goes on.
TEST_F(HttpsServerTest, Http2RefusesStreamsBeyondTheAdvertisedLimit) {
  std::atomic<int> calls{0};
  std::atomic<int> ended{0};
  handler_ = waiting_handler(calls, ended);
  start();
  auto tls = client_tls(*client_cert_);
  ASSERT_TRUE(tls);
  auto owned_client = std::make_unique<RawTlsClient>(port_, tls.get());
  RawTlsClient& client = *owned_client;
  ASSERT_TRUE(client.connected());

  struct Observed {
    std::optional<uint32_t> max_streams;
    std::map<int32_t, uint32_t> closed;  // stream id -> error code
  } observed;
  nghttp2_session_callbacks* callbacks = nullptr;
  ASSERT_EQ(nghttp2_session_callbacks_new(&callbacks), 0);
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      callbacks, +[](nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto& o = *static_cast<Observed*>(user);
        if (frame->hd.type != NGHTTP2_SETTINGS || (frame->hd.flags & NGHTTP2_FLAG_ACK)) return 0;
        for (size_t i = 0; i < frame->settings.niv; ++i) {
          if (frame->settings.iv[i].settings_id == NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS)
            o.max_streams = frame->settings.iv[i].value;
        }
        return 0;
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      callbacks, +[](nghttp2_session*, int32_t id, uint32_t error, void* user) {
        static_cast<Observed*>(user)->closed[id] = error;
        return 0;
      });
  // nghttp2 itself holds a client to 100 streams until the server's settings
  // arrive; this one is to send all 110 at once.
  nghttp2_option* option = nullptr;
  ASSERT_EQ(nghttp2_option_new(&option), 0);
  nghttp2_option_set_peer_max_concurrent_streams(option, 1000);
  nghttp2_session* session = nullptr;
  ASSERT_EQ(nghttp2_session_client_new2(&session, callbacks, &observed, option), 0);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  std::unique_ptr<nghttp2_session, decltype(&nghttp2_session_del)> owner(session, &nghttp2_session_del);

  auto nv = [](const char* name, const char* value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value)), std::strlen(name), std::strlen(value),
                      NGHTTP2_NV_FLAG_NONE};
  };
  const nghttp2_nv headers[] = {nv(":method", "GET"), nv(":scheme", "https"), nv(":authority", "127.0.0.1"),
                                nv(":path", "/mkv?server=s&target=t")};
  ASSERT_EQ(nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0), 0);
  std::vector<int32_t> ids;
  for (int i = 0; i < 110; ++i) ids.push_back(nghttp2_submit_request(session, nullptr, headers, 4, nullptr, nullptr));
  auto flush = [&] {
    std::string out;
    const uint8_t* data = nullptr;
    for (ssize_t n; (n = nghttp2_session_mem_send(session, &data)) > 0;)
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    return out.empty() || client.send(out);
  };
  ASSERT_TRUE(flush());

  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end && (observed.closed.size() < 10 || calls.load() < 100)) {
    std::string in;
    const int n = client.read_some(in, 50ms);
    ASSERT_GE(n, 0) << "the server closed the connection";
    if (n > 0) {
      ASSERT_EQ(nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(in.data()), in.size()),
                static_cast<ssize_t>(in.size()));
    }
    ASSERT_TRUE(flush());
  }
  EXPECT_EQ(observed.max_streams, std::optional<uint32_t>(100));
  EXPECT_EQ(calls.load(), 100);
  std::map<int32_t, uint32_t> refused;
  for (std::size_t i = 100; i < ids.size(); ++i) refused[ids[i]] = NGHTTP2_REFUSED_STREAM;
  EXPECT_EQ(observed.closed, refused);

  // The client goes away: every stream's handler is ended, none is left waiting.
  owned_client.reset();
  EXPECT_TRUE(wait_until([&] { return ended.load() == calls.load(); }, 20s))
      << ended.load() << " of " << calls.load() << " handlers ended";
}

// Connections that finish the handshake and send nothing take every
// descriptor of a lowered limit; the idle limit closes them, and a
// legitimate client that queued behind them is served.
TEST_F(HttpsServerTest, IdleConnectionsCannotStarveALegitimateClient) {
  kvo_corvane::HttpsServerOptions options;
  // Long enough to open the connections first; handshakes under
  // AddressSanitizer cost several times as long (it records a stack trace
  // at each of their many allocations).
  options.idle_timeout = address_sanitizer ? 40s : 12s;
  start(options);
  auto tls = client_tls(*client_cert_);
  ASSERT_TRUE(tls);
  // One request first, so that a connection's code has run once before the
  // descriptors run out: under UndefinedBehaviorSanitizer the first check of
  // each type needs a pipe of its own, and fails without one.
  ASSERT_EQ(curl("'" + url() + "'").body, "hello");

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  std::size_t open_now = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++open_now;
  rlimit lowered = saved;
  lowered.rlim_cur = open_now + 40;
  ASSERT_LT(lowered.rlim_cur, saved.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  // Each idle connection holds a descriptor here and one in the server.
  std::vector<std::unique_ptr<RawTlsClient>> idle;
  const auto began = std::chrono::steady_clock::now();
  bool starved = false;
  while (!starved && idle.size() < 40) {
    // A handshake that does not end within this is taken for starvation.
    idle.push_back(std::make_unique<RawTlsClient>(port_, tls.get(), address_sanitizer ? 5s : 1s));
    starved = !idle.back()->connected();
  }
  const auto filling = std::chrono::steady_clock::now() - began;
  // It waits in the listen backlog until the idle limit frees a descriptor.
  const auto run = run_curl("--max-time 60 '" + url() + "'");
  const bool first_closed = idle.front()->closed_within(5s);
  // Before reading curl's files: the server may have taken the last free
  // descriptor again.
  ::setrlimit(RLIMIT_NOFILE, &saved);
  const auto r = run.read();

  ASSERT_TRUE(starved) << idle.size() << " idle connections did not take every descriptor";
  ASSERT_LT(filling, options.idle_timeout) << "too slow to fill the table before the first idle close";
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.body, "hello");
  EXPECT_TRUE(first_closed);
}

}  // namespace

namespace {

// Resident memory of this process, in bytes. Under AddressSanitizer, after
// emptying its quarantine: freed memory stays there (up to 256 MB) to catch
// uses after free, and would count as held by the code measured.
std::size_t resident_bytes() {
#ifdef KVO_TEST_ADDRESS_SANITIZER
  __sanitizer_purge_allocator();
#endif
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Raises the open-files limit to hold `needed` more descriptors; false when
// the hard limit does not allow it.
bool make_room_for(std::size_t needed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  const rlim_t wanted = open_descriptors() + needed + 64;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// A plain TCP connection to the server that sends `bytes` and nothing more.
int raw_connection(unsigned short port, std::string_view bytes = {}) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      (!bytes.empty() && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

struct Descriptors {
  std::vector<int> fds;
  ~Descriptors() {
    for (int fd : fds) ::close(fd);
  }
};

}  // namespace

// Connections that never send a ClientHello cost their socket and little
// more; a client that speaks is served meanwhile, with a certificate.
TEST_F(HttpsServerTest, SilentConnectionsCostLittleAndDoNotKeepAClientOut) {
  kvo_corvane::HttpsServerOptions options;
  options.handshake_timeout = 120s;  // the flood outlasts the measurement, also in a sanitizer build
  start(options);
  ASSERT_EQ(curl("'" + url() + "'").body, "hello");  // the first connection's code and allocations are warm
  constexpr std::size_t flood = 3000;
  if (!make_room_for(2 * flood)) GTEST_SKIP() << "the open-files hard limit is too low for the flood";

  const std::size_t descriptors_before = open_descriptors();
  const std::size_t memory_before = resident_bytes();
  Descriptors silent;
  for (std::size_t i = 0; i < flood; ++i) {
    const int fd = raw_connection(port_);
    ASSERT_GE(fd, 0) << "connection " << i;
    silent.fds.push_back(fd);
  }
  // Both ends of each are open here once the server accepted them all
  // (with room for descriptors an earlier test's connections still close).
  ASSERT_TRUE(wait_until([&] { return open_descriptors() + 64 >= descriptors_before + 2 * flood; }, 60s))
      << open_descriptors() - descriptors_before;
  const double per_connection =
      (static_cast<double>(resident_bytes()) - static_cast<double>(memory_before)) / static_cast<double>(flood);
  std::printf("memory per silent connection: %.0f bytes\n", per_connection);
  RecordProperty("bytes_per_silent_connection", static_cast<int>(per_connection));
  // About 90 KB each while every one held TLS state. AddressSanitizer's
  // redzones and headers make the same allocations about 20 KB.
  EXPECT_LT(per_connection, (address_sanitizer ? 48 : 24) * 1024);

  // What one costs once its client spoke (what every one cost before): for
  // the record, no bound.
  constexpr std::size_t speaking = 200;
  const std::size_t memory_silent = resident_bytes();
  Descriptors begun;
  for (std::size_t i = 0; i < speaking; ++i)
    begun.fds.push_back(raw_connection(port_, std::string("\x16\x03\x01\x02\x00", 5)));
  std::this_thread::sleep_for(500ms);
  std::printf("memory per handshake under way: %.0f bytes\n",
              (static_cast<double>(resident_bytes()) - static_cast<double>(memory_silent)) / speaking);

  auto served = curl("'" + url() + "'");
  EXPECT_EQ(served.exit_code, 0);
  EXPECT_EQ(served.body, "hello");
}

// Clients that begin a handshake and stall hold at most max_handshakes
// places; the others wait for one, and every one ends at the handshake
// limit. A client that completes its handshake is served once a place frees.
TEST_F(HttpsServerTest, StalledHandshakesAreCappedAndBounded) {
  kvo_corvane::HttpsServerOptions options;
  options.handshake_timeout = 1500ms;
  options.max_handshakes = 4;
  start(options);
  // A TLS record header of a handshake record, and nothing after it.
  const std::string partial_hello("\x16\x03\x01\x02\x00", 5);
  Descriptors stalled;
  for (int i = 0; i < 12; ++i) {
    const int fd = raw_connection(port_, partial_hello);
    ASSERT_GE(fd, 0);
    stalled.fds.push_back(fd);
  }
  const auto began = std::chrono::steady_clock::now();
  // A waiting connection's handshake limit counts from its accept: the
  // client comes half a limit after the stalled ones, so that it still has
  // time for its handshake when their places free.
  std::this_thread::sleep_for(750ms);
  auto served = curl("'" + url() + "'");
  EXPECT_EQ(served.exit_code, 0);
  EXPECT_EQ(served.body, "hello");
  // Every stalled one is closed by the handshake limit, waiting or not.
  for (int fd : stalled.fds) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char byte;
    // A clean end, or a reset where the server closed with the bytes unread.
    const auto got = ::recv(fd, &byte, 1, 0);
    EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << got << " " << std::strerror(errno);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

// A request is read whole within the idle limit, its body included, and
// the body is dropped as it arrives: a body announced and never sent ends
// its connection, and bodies of 1 MiB each are not held.
TEST_F(HttpsServerTest, RequestBodiesAreDroppedAndReadWithinTheLimit) {
  kvo_corvane::HttpsServerOptions options;
  options.idle_timeout = 2s;
  start(options);
  auto tls = client_tls(*client_cert_);
  ASSERT_TRUE(tls);
  ASSERT_EQ(curl("'" + url() + "'").body, "hello");

  {  // A small body is read and dropped; the request is answered.
    RawTlsClient client(port_, tls.get());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("GET /mkv HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789"));
    std::string response;
    while (response.find("hello") == std::string::npos && client.read_some(response, 5s) > 0) {
    }
    EXPECT_TRUE(response.starts_with("HTTP/1.1 200")) << response;
  }
  {  // Announced, never sent: closed by the limit.
    RawTlsClient client(port_, tls.get());
    ASSERT_TRUE(client.connected());
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.send("GET /mkv HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n"));
    EXPECT_TRUE(client.closed_within(20s));
    const auto lasted = std::chrono::steady_clock::now() - began;
    EXPECT_GE(lasted, 1500ms);
    EXPECT_LT(lasted, 20s);
  }

  constexpr int clients = 200;
  const std::size_t memory_before = resident_bytes();
  std::vector<std::unique_ptr<RawTlsClient>> holding;
  const std::string part(64 * 1024, 'b');
  for (int i = 0; i < clients; ++i) {
    holding.push_back(std::make_unique<RawTlsClient>(port_, tls.get()));
    ASSERT_TRUE(holding.back()->connected());
    ASSERT_TRUE(holding.back()->send("GET /mkv HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + part));
  }
  const double growth = static_cast<double>(resident_bytes()) - static_cast<double>(memory_before);
  std::printf("memory for %d unfinished 1 MiB bodies: %.1f MB\n", clients, growth / 1e6);
  RecordProperty("bytes_per_unfinished_body", static_cast<int>(growth / clients));
  // 225 MB while each announced length was buffered. Under AddressSanitizer
  // the heap is spread over more pages (its quarantine keeps freed memory
  // from reuse for a while): about 95 MB measured.
  EXPECT_LT(growth, address_sanitizer ? 160e6 : 80e6);
  auto served = curl("'" + url() + "'");
  EXPECT_EQ(served.body, "hello");
  for (auto& client : holding) EXPECT_TRUE(client->closed_within(20s));
  std::lock_guard lock(mutex_);
  EXPECT_EQ(requests_.size(), 3u);  // the warm-up, the small body, the last curl
}

namespace {

// A raw HTTP/2 client over a RawTlsClient, for what a polite client does
// not do: leave its half of a stream open, reset streams at once.
class RawHttp2Client {
 public:
  struct Seen {
    std::map<int32_t, unsigned> statuses;  // stream -> :status
    std::map<int32_t, uint32_t> resets;    // stream -> RST_STREAM error code from the server
    std::optional<uint32_t> goaway;        // its error code
  };

  // `large_window`: the largest windows the protocol allows.
  explicit RawHttp2Client(RawTlsClient& tls, bool large_window = false) : tls_(tls) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        callbacks, +[](nghttp2_session*, const nghttp2_frame* frame, void* user) {
          auto& seen = *static_cast<Seen*>(user);
          if (frame->hd.type == NGHTTP2_RST_STREAM) seen.resets[frame->hd.stream_id] = frame->rst_stream.error_code;
          if (frame->hd.type == NGHTTP2_GOAWAY) seen.goaway = frame->goaway.error_code;
          return 0;
        });
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks, +[](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
          if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status")
            static_cast<Seen*>(user)->statuses[frame->hd.stream_id] =
                std::stoul(std::string(reinterpret_cast<const char*>(value), valuelen));
          return 0;
        });
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_peer_max_concurrent_streams(option, 1000);
    nghttp2_session* session = nullptr;
    nghttp2_session_client_new2(&session, callbacks, &seen_, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    session_.reset(session);
    if (large_window) {
      const nghttp2_settings_entry window[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, NGHTTP2_MAX_WINDOW_SIZE}};
      nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, window, 1);
      nghttp2_submit_window_update(session, NGHTTP2_FLAG_NONE, 0, NGHTTP2_MAX_WINDOW_SIZE - 65535);
    } else {
      nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
  }

  // A GET of `path`; `end_stream` false leaves the client's half open for ever.
  int32_t request(const char* path, bool end_stream = true) {
    auto nv = [](const char* name, const char* value) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(value)), std::strlen(name), std::strlen(value),
                        NGHTTP2_NV_FLAG_NONE};
    };
    const nghttp2_nv headers[] = {nv(":method", "GET"), nv(":scheme", "https"), nv(":authority", "127.0.0.1"),
                                  nv(":path", path)};
    nghttp2_data_provider never{};
    never.read_callback = +[](nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*, nghttp2_data_source*,
                              void*) -> ssize_t { return NGHTTP2_ERR_DEFERRED; };
    return nghttp2_submit_request(session_.get(), nullptr, headers, 4, end_stream ? nullptr : &never, nullptr);
  }

  void reset(int32_t stream) { nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL); }

  // Sends what is queued; false once the connection failed.
  bool flush() {
    std::string out;
    const uint8_t* data = nullptr;
    for (ssize_t n; (n = nghttp2_session_mem_send(session_.get(), &data)) > 0;)
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    return out.empty() || tls_.send(out);
  }

  // Reads for up to `limit` or until `done`; false once the server closed.
  bool pump(
      std::chrono::milliseconds limit, const std::function<bool()>& done = [] { return false; }) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // A write the server refused still leaves what it sent before closing
    // (a GOAWAY) to be read.
    bool writable = true;
    while (!done() && std::chrono::steady_clock::now() < end) {
      if (writable) writable = flush();
      std::string in;
      const int n = tls_.read_some(in, 50ms);
      if (n < 0) return false;
      if (n > 0) nghttp2_session_mem_recv(session_.get(), reinterpret_cast<const uint8_t*>(in.data()), in.size());
    }
    return true;
  }

  const Seen& seen() const { return seen_; }

 private:
  RawTlsClient& tls_;
  Seen seen_;
  std::unique_ptr<nghttp2_session, decltype(&nghttp2_session_del)> session_{nullptr, &nghttp2_session_del};
};

}  // namespace

// Streams answered 404 and 200 whose client never ends its half: each is
// reset with NO_ERROR after its response, none counts as work in flight, and
// the idle limit closes the connection.
TEST_F(HttpsServerTest, Http2StreamsLeftHalfOpenAfterTheirAnswerDoNotHoldTheConnection) {
  kvo_corvane::HttpsServerOptions options;
  options.idle_timeout = 1s;
  start(options);
  auto tls = client_tls(*client_cert_);
  ASSERT_TRUE(tls);
  RawTlsClient client(port_, tls.get());
  ASSERT_TRUE(client.connected());
  RawHttp2Client h2(client);
  const int32_t missing = h2.request("/missing", false);
  const int32_t answered = h2.request("/mkv", false);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(h2.pump(10s, [&] { return h2.seen().resets.size() == 2; }));
  EXPECT_EQ(h2.seen().statuses, (std::map<int32_t, unsigned>{{missing, 404}, {answered, 200}}));
  EXPECT_EQ(h2.seen().resets, (std::map<int32_t, uint32_t>{{missing, NGHTTP2_NO_ERROR}, {answered, NGHTTP2_NO_ERROR}}));
  EXPECT_FALSE(h2.pump(20s)) << "the connection stayed open";
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
}

// A client that resets each stream right after its HEADERS: the connection
// is ended with GOAWAY after the reset burst, every begun request is ended,
// and other clients are served.
TEST_F(HttpsServerTest, Http2RapidResetsEndTheConnection) {
  std::atomic<int> calls{0};
  std::atomic<int> ended{0};
  handler_ = waiting_handler(calls, ended);
  start();
  auto tls = client_tls(*client_cert_);
  ASSERT_TRUE(tls);
  {
    RawTlsClient client(port_, tls.get());
    ASSERT_TRUE(client.connected());
    RawHttp2Client h2(client);
    bool open = true;
    for (int i = 0; i < 1000 && open && !h2.seen().goaway; ++i) {
      const int32_t id = h2.request("/mkv?server=s&target=t");
      open = h2.flush();
      h2.reset(id);
      open = open && h2.flush();
      if (i % 50 == 49) open = h2.pump(20ms);
    }
    h2.pump(10s, [&] { return h2.seen().goaway.has_value(); });
    // nghttp2 ends a connection over its reset rate with INTERNAL_ERROR.
    EXPECT_EQ(h2.seen().goaway, std::optional<uint32_t>(NGHTTP2_INTERNAL_ERROR));
    // Closed with the client's last frames unread, the connection would be
    // reset, and a reset may destroy the GOAWAY before it is read.
    EXPECT_FALSE(client.was_reset());
    std::printf("requests begun before GOAWAY: %d\n", calls.load());
  }
  // The burst, and what the rate let through while the client sent it.
  EXPECT_LE(calls.load(), 300);
  EXPECT_TRUE(wait_until([&] { return ended.load() == calls.load(); }, 20s))
      << ended.load() << " of " << calls.load() << " handlers ended";
  handler_ = [](const HttpRequest&) -> net::awaitable<HttpResponse> { co_return HttpResponse::text(200, "hello"); };
  EXPECT_EQ(curl("--http2-prior-knowledge '" + url() + "'").body, "hello");
}

// A client that stops reading a streaming body: the write that makes no
// progress ends the connection after the write limit, and the body (with
// what was queued in it) is destroyed, on both protocols.
TEST_F(HttpsServerTest, AWriteWithoutProgressEndsItsConnectionAndFreesTheBody) {
  struct Feed {
    std::shared_ptr<std::atomic<bool>> dropped = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> sender_closed{false};
    std::atomic<std::size_t> sent{0};
  };
  auto feed = std::make_shared<Feed>();
  handler_ = [feed](const HttpRequest&) -> net::awaitable<HttpResponse> {
    auto [tx, rx] = corvane::make_channel<BodyGroup>();
    std::thread([tx = std::move(tx), feed] {
      // More than the socket buffers take, then the body stays open: the
      // sender sees when it is gone.
      const BodyChunk chunk(64 * 1024, 'm');
      while (feed->sent.load() < (48u << 20) && tx.send(BodyGroup(chunk))) {
        feed->sent += chunk.size();
        if (feed->sent.load() % (1u << 20) == 0) std::this_thread::sleep_for(5ms);
      }
      while (!tx.is_closed()) std::this_thread::sleep_for(10ms);
      feed->sender_closed = true;
    }).detach();
    co_return streaming_response(std::move(rx), feed->dropped);
  };
  kvo_corvane::HttpsServerOptions options;
  options.write_timeout = 1s;
  start(options);
  auto tls = client_tls(*client_cert_);
  ASSERT_TRUE(tls);
  enum class Client { http1, http2_window, http2_socket };
  for (const auto kind : {Client::http1, Client::http2_window, Client::http2_socket}) {
    // HTTP/2 with the default window: the body waits for flow control; with
    // the largest window: for the socket, as HTTP/1.1 does.
    SCOPED_TRACE(static_cast<int>(kind));
    feed->dropped->store(false);
    feed->sender_closed = false;
    feed->sent = 0;
    RawTlsClient client(port_, tls.get());
    ASSERT_TRUE(client.connected());
    std::optional<RawHttp2Client> h2;
    if (kind != Client::http1) {
      h2.emplace(client, kind == Client::http2_socket);
      h2->request("/mkv");
      ASSERT_TRUE(h2->flush());
    } else {
      ASSERT_TRUE(client.send("GET /mkv HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    // The client reads nothing from here on.
    EXPECT_TRUE(wait_until([&] { return feed->dropped->load(); }, 30s)) << feed->sent.load() << " bytes sent";
    EXPECT_TRUE(wait_until([&] { return feed->sender_closed.load(); }, 10s));
  }
}
