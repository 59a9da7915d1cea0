#pragma once

// The two bus tasks: announcing the HTTPS server's port, and receiving the
// list of signaling servers (with their passwords decrypted) for the
// registry. Each keeps one bus connection of its own, logs every failure,
// waits 30 seconds and connects again, for the life of the process.
// Log target: "kvo_corvane".

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane/runtime/channel.hpp"
#include "corvane/runtime/delay.hpp"
#include "corvane/runtime/error.hpp"
#include "kvo_corvane/registry/signaling_server_manager.hpp"
#include "kvo_service_api/client.hpp"
#include "kvo_service_api/errors.hpp"
#include "kvo_service_api/operations.hpp"
#include "kvo_service_api/types.hpp"

namespace kvo_corvane {

// ---- bus connection ------------------------------------------------------

// A connection event of the NATS client. Every connection that comes up,
// the first one included, is reported as Connected.
struct NatsClientEvent {
  enum class Kind { Connected, Disconnected, LameDuckMode, Draining, Closed, SlowConsumer, ServerError, ClientError };
  Kind kind = Kind::Connected;
  std::uint64_t subscription = 0;  // SlowConsumer: the subscription's number
  std::string text;                // ServerError, ClientError: the error's text
};

// "connected", "disconnected", "lame duck mode detected", "draining", "closed",
// "slow consumers for subscription {}", "server error: {}", "client error: {}".
std::string event_text(const NatsClientEvent& event);

// Called on the NATS client's own threads: it must only hand the event over
// (never block, never throw). Closed is the last call it gets.
using NatsEventCallback = std::function<void(const NatsClientEvent&)>;

// Connects to the broker at "localhost:<KVO_NATS_BROKER_PORT>" with TLS and
// the client certificate of KVO_CLIENT_CERTIFICATE_PATH /
// KVO_CLIENT_PRIVATE_KEY_PATH (read at every call, in that order). The
// broker's certificate is checked, host name "localhost" included, against
// the trust store file that OpenSSL uses by default (SSL_CERT_FILE when
// set). Does not wait for the broker: the first connection is retried in
// the background, and lost connections are re-established, without limit.
// Errors: the variable reader's text, or the NATS client's own connect text.
boost::asio::awaitable<corvane::Result<kvo_service_api::KvoServiceApiClient>> get_kvo_service_api_client(
    std::string instance, NatsEventCallback on_event);

// ---- the bus tasks' pause between attempts ------------------------------

inline constexpr std::chrono::seconds kBusReconnectDelay{30};

// The task bodies that take no delay wait on a timer.

// ---- server-port announcement --------------------------------------------

// Task body, never returns: one attempt after the other, 30 s apart.
boost::asio::awaitable<void> publish_server_tcp_port_events(std::uint16_t server_port);
boost::asio::awaitable<void> publish_server_tcp_port_events(std::uint16_t server_port, corvane::Delay delay);

// One attempt: publishes the port on every connected event and on every
// publish command; a command that does not decode is skipped with a WARN. Returns when the command subscription ends,
// or with the error that ended it; the connection is closed and its status-event task has ended when it returns.
boost::asio::awaitable<corvane::VoidResult> publish_server_tcp_port_events_inner(std::uint16_t server_port);

// Handles one connection's events until their channel closes. Holds the
// client without keeping it alive, so that the attempt releasing it closes
// the connection, which closes the channel.
boost::asio::awaitable<void> receive_client_status_events(
    corvane::Receiver<NatsClientEvent> status, std::weak_ptr<const kvo_service_api::KvoServiceApiClient> client,
    std::uint16_t server_port);

boost::asio::awaitable<std::expected<void, kvo_service_api::PublishError>> publish_server_tcp_port(
    const kvo_service_api::KvoServiceApiClient& client, std::uint16_t server_port);

// ---- signaling-server list intake ----------------------------------------

// The AES-256 key of the signaling-server passwords. Wiped when destroyed;
// never logged.
class PasswordKey {
 public:
  static constexpr std::size_t kSize = 32;
  explicit PasswordKey(const std::array<unsigned char, kSize>& bytes) : bytes_(bytes) {}
  PasswordKey(const PasswordKey&) = default;
  PasswordKey& operator=(const PasswordKey&) = default;
  ~PasswordKey();

  // 64 hexadecimal digits; white space around them is ignored.
  static corvane::Result<PasswordKey> from_hex(std::string_view text);
  const unsigned char* data() const { return bytes_.data(); }

 private:
  std::array<unsigned char, kSize> bytes_;
};

// The key from the file named by KVO_SIGNALING_PASSWORD_KEY_FILE.
inline constexpr std::string_view kPasswordKeyFileVariable = "KVO_SIGNALING_PASSWORD_KEY_FILE";
corvane::Result<PasswordKey> read_password_key();

// Strict standard Base64: canonical "=" padding required, unused bits of
// the last symbol zero, no other characters.
corvane::Result<std::vector<unsigned char>> decode_base64(std::string_view text);

// Base64 of a 16-byte IV followed by the AES-256-CBC ciphertext (PKCS#7) of
// the password's UTF-8 bytes.
corvane::Result<std::string> decrypt_password(std::string_view password, const PasswordKey& key);

using SignalingServersCommand = kvo_service_api::OstrelStreamingUseSignalingServersCommandV1;
using SignalingServersEntry = kvo_service_api::OstrelStreamingUseSignalingServersCommandV1SignalingServers;
using SignalingServersItem =
    kvo_service_api::Subscription<kvo_service_api::OstrelStreamingUseSignalingServersOperation>::Item;

// The record of one entry, or (with a WARN line) the reason why there is
// none: its password does not decrypt or its port is beyond 65535.
corvane::Result<SignalingServerInfo> get_signaling_server_info(const SignalingServersEntry& entry,
                                                               const PasswordKey& key);

// Where the records of each received list go: SignalingServerManager::update_servers,
// with the listed servers whose records could not be made.
using ServerListSink =
    std::function<corvane::VoidResult(std::vector<SignalingServerInfo>, std::vector<UnusableServer>)>;
ServerListSink update_servers_of(std::shared_ptr<SignalingServerManager> manager);

// One item of the subscription: an error item is returned as the error;
// a list is turned into records, handed to `update_servers` whole, and its
// error returned.
corvane::VoidResult handle_signaling_servers_available_event(const ServerListSink& update_servers,
                                                             SignalingServersItem item, const PasswordKey& key);
corvane::VoidResult handle_signaling_servers_available_event(SignalingServerManager& manager, SignalingServersItem item,
                                                             const PasswordKey& key);

// Task body, never returns: one attempt after the other, 30 s apart.
boost::asio::awaitable<void> receive_signaling_servers(std::shared_ptr<SignalingServerManager> manager);
boost::asio::awaitable<void> receive_signaling_servers(ServerListSink update_servers, corvane::Delay delay);

// One attempt: reads the password key, connects, and handles the lists one
// after the other; a command that does not decode is skipped with a WARN.
// Returns when the subscription ends, or with the error that ended it; the
// connection is closed when it returns.
boost::asio::awaitable<corvane::VoidResult> receive_signaling_servers_inner(const ServerListSink& update_servers);

}  // namespace kvo_corvane
