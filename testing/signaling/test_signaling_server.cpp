/*
 * Runs the test WebSocket-over-TLS server. One io_context thread runs an accept loop, and every
 * accepted TCP socket gets a session coroutine that does the TLS handshake, reads the HTTP
 * upgrade, records it, then either answers with an error status or accepts the WebSocket. Each
 * accepted WebSocket gets a numbered Connection holding the sending end of a command channel: the
 * public send calls push into it from any thread, a writer coroutine drains it in order, and a
 * reader coroutine records frames and calls the hook. All recorded state sits under one mutex, and
 * a condition variable notified on each change lets the wait_for methods block on predicates.
 */
#include "kvo_testing/test_signaling_server.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "corvane/runtime/channel.hpp"

namespace kvo_testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// Completions yield a tuple holding the error code instead of throwing.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

using WebSocket = websocket::stream<ssl::stream<beast::tcp_stream>>;

enum class CommandKind { Text, Binary, Ping, Close, Drop };

struct Command {
  CommandKind kind;
  std::string payload;
};

// commands is optional so the Sender can be emplaced into a Connection that already exists.
// Erasing the Connection from the map destroys that Sender.
struct Connection {
  std::size_t id = 0;
  std::optional<corvane::Sender<Command>> commands;
};

}  // namespace

struct TestSignalingServer::State {
  net::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;

  // Mutable so the const query and wait methods can lock.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::optional<std::string> required_authorization;
  bool refuse = false;
  FrameHook hook;
  std::vector<ReceivedFrame> frames;
  std::vector<UpgradeRequest> upgrades;
  std::map<std::size_t, std::shared_ptr<Connection>> connections;
  // Kept after the connection is erased from connections, so wait_for_end still succeeds for a
  // connection that ended before the call.
  std::map<std::size_t, bool> ended;
  // Also the source of ids, so the first accepted WebSocket gets 1.
  std::size_t accepted = 0;
  // Coroutines still running, and every socket so far (touched on the server's thread only).
  std::size_t live_coroutines = 0;
  std::vector<std::weak_ptr<WebSocket>> sockets;

  // Counts a coroutine as running until the scope ends.
  struct Live {
    State* state;
    explicit Live(State* s) : state(s) {
      std::lock_guard lock(state->mutex);
      ++state->live_coroutines;
    }
    ~Live() {
      std::lock_guard lock(state->mutex);
      --state->live_coroutines;
      state->changed.notify_all();
    }
  };

  // On the server's thread: ends every coroutine so that nothing is left
  // suspended when the thread stops.
  void shut_down() {
    beast::error_code ignored;
    // Closing the acceptor ends accept_loop. Closing each TCP socket fails pending handshakes and
    // reads, which ends sessions and readers. record_end then drops each Sender, which ends the
    // writers.
    acceptor.close(ignored);
    for (auto& weak : sockets)
      if (auto ws = weak.lock()) beast::get_lowest_layer(*ws).socket().close(ignored);
    sockets.clear();
  }

  template <class Pred>
  bool wait(std::chrono::milliseconds timeout, Pred pred) const {
    std::unique_lock lock(mutex);
    // The predicate is evaluated under the lock, and its final value is returned even when the
    // wait times out.
    return changed.wait_for(lock, timeout, pred);
  }

  // With no id, the highest id still in the map is used, which is the latest accepted connection
  // that has not ended. With an unknown id or no open connection, the command is discarded.
  void post(Command command, std::optional<std::size_t> id) {
    std::shared_ptr<Connection> target;
    {
      std::lock_guard lock(mutex);
      if (connections.empty()) return;
      if (id) {
        auto it = connections.find(*id);
        if (it == connections.end()) return;
        target = it->second;
      } else {
        target = connections.rbegin()->second;
      }
    }
    // Sent outside the lock. The local shared_ptr keeps the Connection and its Sender alive even
    // if record_end erases it concurrently.
    target->commands->send(std::move(command));
  }

  net::awaitable<void> accept_loop() {
    Live live(this);
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      // Fails once shut_down closes the acceptor.
      if (ec) co_return;
      net::co_spawn(io, session(std::move(socket)), net::detached);
    }
  }

  void record_end(std::size_t id) {
    std::lock_guard lock(mutex);
    connections.erase(id);
    ended[id] = true;
    changed.notify_all();
  }

  net::awaitable<void> session(tcp::socket socket) {
    Live live(this);
    auto ws = std::make_shared<WebSocket>(std::move(socket), tls);
    // Registered before the handshake, so shut_down can close sockets stuck in the TLS handshake
    // or in the HTTP read.
    sockets.push_back(ws);
    // A 10-second deadline covers the TLS handshake and the upgrade read. A time-out ends the
    // session without recording an upgrade.
    beast::get_lowest_layer(*ws).expires_after(std::chrono::seconds(10));
    auto [tls_error] = co_await ws->next_layer().async_handshake(ssl::stream_base::server, use_tuple);
    if (tls_error) co_return;

    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The HTTP request is read over the TLS layer directly rather than by the WebSocket accept, so
    // its headers can be recorded and the upgrade refused first.
    auto [read_error, read] = co_await http::async_read(ws->next_layer(), buffer, request, use_tuple);
    if (read_error) co_return;
    beast::get_lowest_layer(*ws).expires_never();

    UpgradeRequest seen;
    SSL* native = ws->next_layer().native_handle();
    // An index of -1 returns the number of signature algorithms the client sent. Each scheme is
    // rebuilt from its two octets, e.g. hash 0x04 and signature 0x01 give 0x0401.
    const int schemes = SSL_get_sigalgs(native, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    for (int i = 0; i < schemes; ++i) {
      unsigned char signature = 0, hash = 0;
      SSL_get_sigalgs(native, i, nullptr, nullptr, nullptr, &signature, &hash);
      seen.client_signature_schemes.push_back(static_cast<std::uint16_t>((hash << 8) | signature));
    }
    seen.target = std::string(request.target());
    // An absent Host header is recorded as an empty string.
    seen.host = std::string(request[http::field::host]);
    if (auto it = request.find(http::field::authorization); it != request.end())
      seen.authorization = std::string(it->value());

    // Checks run in order: a non-upgrade request gets 400, then refuse gives 503, then a
    // mismatched Authorization gives 401. A missing header (nullopt) never equals a required
    // value. Refused requests are still recorded, with accepted false.
    std::optional<http::status> refusal;
    {
      std::lock_guard lock(mutex);
      if (!websocket::is_upgrade(request))
        refusal = http::status::bad_request;
      else if (refuse)
        refusal = http::status::service_unavailable;
      else if (required_authorization && seen.authorization != required_authorization)
        refusal = http::status::unauthorized;
      seen.accepted = !refusal;
      upgrades.push_back(seen);
      changed.notify_all();
    }
    // A refused connection is never numbered. Write and TLS shutdown errors are ignored, and the
    // session just ends.
    if (refusal) {
      http::response<http::string_body> response{*refusal, request.version()};
      response.set(http::field::content_type, "text/plain");
      response.keep_alive(false);
      response.body() = "refused";
      response.prepare_payload();
      co_await http::async_write(ws->next_layer(), response, use_tuple);
      co_await ws->next_layer().async_shutdown(use_tuple);
      co_return;
    }

    ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // The request already read is passed in, so Beast answers it without reading again.
    auto [accept_error] = co_await ws->async_accept(request, use_tuple);
    if (accept_error) co_return;

    auto [sender, receiver] = corvane::make_channel<Command>();
    std::size_t id;
    {
      auto connection = std::make_shared<Connection>();
      std::lock_guard lock(mutex);
      // Assigned under the lock, so ids follow acceptance order: 1, 2, and so on.
      id = connection->id = ++accepted;
      connection->commands.emplace(std::move(sender));
      connections[id] = std::move(connection);
      changed.notify_all();
    }
    // The writer ends when the connection leaves the map (its sender goes).
    net::co_spawn(io, writer(ws, std::move(receiver)), net::detached);
    // The reader runs inside the session, and record_end runs whatever ended it: a peer close, a
    // close() or drop(), or shut_down.
    co_await reader(ws, id);
    record_end(id);
  }

  net::awaitable<void> reader(std::shared_ptr<WebSocket> ws, std::size_t id) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, size] = co_await ws->async_read(buffer, use_tuple);
      if (ec) co_return;
      const auto data = buffer.cdata();
      // got_text() reports the opcode of the message just read. The buffer is then emptied for the
      // next message.
      ReceivedFrame frame{id, ws->got_text(), std::string(static_cast<const char*>(data.data()), data.size())};
      buffer.consume(buffer.size());
      // The hook is copied under the lock and called outside it, so it can call the send methods
      // (which lock the mutex) and on_frame can replace it during a call.
      FrameHook hook_copy;
      {
        std::lock_guard lock(mutex);
        frames.push_back(frame);
        hook_copy = hook;
        changed.notify_all();
      }
      if (hook_copy) hook_copy(frame);
    }
  }

  net::awaitable<void> writer(std::shared_ptr<WebSocket> ws, corvane::Receiver<Command> commands) {
    Live live(this);
    for (;;) {
      auto command = co_await commands.receive();
      if (!command) co_return;
      switch (command->kind) {
        case CommandKind::Text:
        case CommandKind::Binary: {
          // The text/binary flag applies to the writes that follow, so it is set anew for each
          // command.
          ws->text(command->kind == CommandKind::Text);
          auto [ec, n] = co_await ws->async_write(net::buffer(command->payload), use_tuple);
          if (ec) co_return;
          break;
        }
        case CommandKind::Ping: {
          auto [ec] = co_await ws->async_ping(websocket::ping_data(command->payload.c_str()), use_tuple);
          if (ec) co_return;
          break;
        }
        case CommandKind::Close:
          // Sends close code 1000 and ends the writer whatever the result. The reader then sees
          // the close and ends the session.
          co_await ws->async_close(websocket::close_code::normal, use_tuple);
          co_return;
        case CommandKind::Drop: {
          beast::error_code ignored;
          // No close frame is sent. The reader's pending read fails, which ends the session and
          // marks the connection ended.
          beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
          beast::get_lowest_layer(*ws).socket().close(ignored);
          co_return;
        }
      }
    }
  }
};

TestSignalingServer::TestSignalingServer(const IssuedCertificate& certificate) : state_(std::make_shared<State>()) {
  state_->tls.use_certificate_chain_file(certificate.cert.string());
  state_->tls.use_private_key_file(certificate.key.string(), ssl::context::pem);
  const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  net::co_spawn(state_->io, state_->accept_loop(), net::detached);
  // A raw pointer is enough here, because the destructor joins the thread before state_ can go
  // away.
  state_->thread = std::thread([s = state_.get()] { s->io.run(); });
}

TestSignalingServer::~TestSignalingServer() {
  // shut_down is posted to the server's thread, and the destructor waits up to 5 seconds for every
  // counted coroutine to end.
  net::post(state_->io, [s = state_.get()] { s->shut_down(); });
  state_->wait(std::chrono::seconds(5), [s = state_.get()] { return s->live_coroutines == 0; });
  state_->io.stop();
  state_->thread.join();
  std::lock_guard lock(state_->mutex);
  // Cleared after join, which drops any remaining Senders and the hook's captures.
  state_->connections.clear();
  state_->hook = nullptr;
}

std::uint16_t TestSignalingServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string TestSignalingServer::address() const { return "127.0.0.1:" + std::to_string(port()); }

std::string TestSignalingServer::basic_authorization(const std::string& user, const std::string& password) {
  const std::string plain = user + ":" + password;
  // 4 output bytes per 3 input bytes, plus one for the NUL that EVP_EncodeBlock writes. Example:
  // "u:p" gives 4*1+1 = 5 bytes, n = 4, and the result "Basic dTpw".
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

void TestSignalingServer::require_authorization(std::optional<std::string> value) {
  std::lock_guard lock(state_->mutex);
  state_->required_authorization = std::move(value);
}

void TestSignalingServer::refuse_handshakes(bool refuse) {
  std::lock_guard lock(state_->mutex);
  state_->refuse = refuse;
}

void TestSignalingServer::on_frame(FrameHook hook) {
  std::lock_guard lock(state_->mutex);
  state_->hook = std::move(hook);
}

std::vector<ReceivedFrame> TestSignalingServer::frames() const {
  std::lock_guard lock(state_->mutex);
  return state_->frames;
}

std::vector<ReceivedFrame> TestSignalingServer::frames_of(std::size_t connection) const {
  std::lock_guard lock(state_->mutex);
  std::vector<ReceivedFrame> out;
  // Filters the recorded frames, keeping arrival order.
  for (const auto& f : state_->frames)
    if (f.connection == connection) out.push_back(f);
  return out;
}

std::vector<UpgradeRequest> TestSignalingServer::upgrade_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->upgrades;
}

std::size_t TestSignalingServer::connection_count() const {
  std::lock_guard lock(state_->mutex);
  // Counts only WebSockets that completed the accept, never refused upgrades.
  return state_->accepted;
}

bool TestSignalingServer::wait_for_frames(std::size_t n, std::chrono::milliseconds timeout) const {
  // These predicates run under the mutex, inside State::wait.
  return state_->wait(timeout, [&] { return state_->frames.size() >= n; });
}

bool TestSignalingServer::wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) const {
  return state_->wait(timeout, [&] { return state_->accepted >= n; });
}

bool TestSignalingServer::wait_for_upgrade_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  return state_->wait(timeout, [&] { return state_->upgrades.size() >= n; });
}

bool TestSignalingServer::wait_for_end(std::size_t connection, std::chrono::milliseconds timeout) const {
  return state_->wait(timeout, [&] { return state_->ended.count(connection) > 0; });
}

void TestSignalingServer::send_text(std::string text, std::optional<std::size_t> connection) {
  // Does nothing if the connection is unknown or has already ended.
  state_->post({CommandKind::Text, std::move(text)}, connection);
}

void TestSignalingServer::send_binary(std::string bytes, std::optional<std::size_t> connection) {
  state_->post({CommandKind::Binary, std::move(bytes)}, connection);
}

void TestSignalingServer::send_ping(std::string payload, std::optional<std::size_t> connection) {
  state_->post({CommandKind::Ping, std::move(payload)}, connection);
}

void TestSignalingServer::close(std::optional<std::size_t> connection) {
  state_->post({CommandKind::Close, {}}, connection);
}

void TestSignalingServer::drop(std::optional<std::size_t> connection) {
  state_->post({CommandKind::Drop, {}}, connection);
}

}  // namespace kvo_testing
