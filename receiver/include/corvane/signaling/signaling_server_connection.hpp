#pragma once

// The secure WebSocket connection to one signaling server: the prepared
// handshake request and TLS client (built once by `create`, no I/O), the
// outgoing queue, and the connection task `process_messages` that opens,
// greets, uses and renews the socket for the rest of the run.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "corvane/runtime/async_mutex.hpp"
#include "corvane/runtime/channel.hpp"
#include "corvane/runtime/delay.hpp"
#include "corvane/runtime/error.hpp"
#include "corvane/signaling/signaling_server_message.hpp"

namespace boost::asio::ssl {
class context;
}

namespace corvane {

// What the registry hands to `create`.
struct TarvoConnectionData {
  std::string address;  // "host", "host:port", "[v6]" or "[v6]:port", as the server list gave it
  std::string username;
  std::string password;
  // The server list's port: used in the URL only when `address` names no port
  // of its own. Absent or 0: the scheme's port 443.
  std::optional<std::uint16_t> port;
};

// How the server's TLS certificate is checked.
enum class ServerCertificateValidation : std::uint8_t {
  On = 0,             // chain against the system store, host name checked
  IgnoreAddress = 1,  // chain against the system store, host name not checked
  Off = 2,            // nothing checked
};

// "On", "IgnoreAddress" or "Off".
std::string_view debug_text(ServerCertificateValidation value);

// The handshake request as the WebSocket client needs it.
struct WebSocketRequest {
  std::string url;            // "wss://<authority>/local/Quorvex/client"
  std::string host_header;    // the URL's authority, brackets and port kept
  std::string connect_host;   // host to resolve and check: IPv6 without brackets
  std::string port;           // decimal; "443" when the URL names none
  std::string target;         // "/local/Quorvex/client"
  std::string authorization;  // "Basic " + Base64(username ":" password): never log it
  bool host_is_ip_address = false;
};

// The prepared connection parameters. Never changed after `create`; every
// connection attempt makes its own TLS stream from `tls_context`.
struct WebSocketConfiguration {
  WebSocketRequest request;
  std::shared_ptr<boost::asio::ssl::context> tls_context;
  ServerCertificateValidation validation = ServerCertificateValidation::On;
};

// Bounds of the connection task; tests shorten them.
struct ConnectionTimeouts {
  // Each resolved address's TCP connect, and then the TLS handshake.
  std::chrono::milliseconds connect{30'000};
  // A ping every half of it, whatever the server sends; the socket is given
  // up after `idle` without a pong (a path dead in one direction) or without
  // any frame at all.
  std::chrono::milliseconds idle{30'000};
  // A connection that ends sooner than this after it was made counts as a
  // failed attempt: its renewal waits the current back-off step. Only one
  // that lived this long starts the steps again at 10 s.
  std::chrono::milliseconds settled{10'000};
};

// The largest message taken from a signaling server (a large SDP offer is
// tens of KB); a larger one ends its connection with a WARN, then the
// connection is renewed as after any other read failure.
inline constexpr std::size_t signaling_message_limit = 1024 * 1024;

class BodyWornSignalingServerConnection {
 public:
  // Takes each incoming text frame (valid UTF-8); its error is logged with the frame.
  using MessageHandler = std::function<VoidResult(std::string_view)>;

  // Prepares the request and the TLS client; no I/O. Fails with the URL's or
  // the TLS library's error.
  static Result<std::shared_ptr<BodyWornSignalingServerConnection>> create(TarvoConnectionData data,
                                                                           ServerCertificateValidation validation);

  // The connection task: never ends on its own. Stops at its next wait when
  // cancelled (spawn_cancellable). Runs on a strand of its own: its send and
  // receive loops share one socket. `delay` paces the connection back-off
  // and the send retries.
  static boost::asio::awaitable<void> process_messages(std::shared_ptr<BodyWornSignalingServerConnection> connection,
                                                       MessageHandler handle_message, Delay delay = {},
                                                       ConnectionTimeouts timeouts = {});

  BodyWornSignalingServerConnection(std::string name, Sender<SignalingServerMessage> sender,
                                    Receiver<SignalingServerMessage> receiver, WebSocketConfiguration configuration);
  BodyWornSignalingServerConnection(const BodyWornSignalingServerConnection&) = delete;
  BodyWornSignalingServerConnection& operator=(const BodyWornSignalingServerConnection&) = delete;

  // The server's address as it came in: the prefix "<name> - " of every log line.
  const std::string& name() const { return name_; }
  // The outgoing queue; shared with the SessionManager and the GET "/mkv" handler.
  const OutgoingSender& outgoing_sender() const { return outgoing_sender_; }
  const WebSocketConfiguration& configuration() const { return configuration_; }
  // Taken for good by the send loop.
  AsyncMutex<Receiver<SignalingServerMessage>>& outgoing_receiver() { return outgoing_receiver_; }

 private:
  const std::string name_;
  const OutgoingSender outgoing_sender_;
  const WebSocketConfiguration configuration_;
  AsyncMutex<Receiver<SignalingServerMessage>> outgoing_receiver_;
};

}  // namespace corvane

// "{}" and "{:?}" both give the bare value name.
template <>
struct fmt::formatter<corvane::ServerCertificateValidation> : fmt::formatter<std::string_view> {
  template <class Ctx>
  constexpr auto parse(Ctx& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') ++it;
    ctx.advance_to(it);
    return fmt::formatter<std::string_view>::parse(ctx);
  }
  template <class Ctx>
  auto format(corvane::ServerCertificateValidation value, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(corvane::debug_text(value), ctx);
  }
};
