#pragma once

// The bus connection that both bus tasks use: the broker at
// "localhost:<KVO_NATS_BROKER_PORT>" over TLS with the program's client
// certificate, and the connection events of the NATS client.
// Log target: "kvo_corvane".

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "corvane/runtime/error.hpp"
#include "kvo_service_api/client.hpp"

namespace kvo_corvane {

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

// The bus tasks' pause between attempts. The task bodies that take no delay
// wait on a timer.
inline constexpr std::chrono::seconds kBusReconnectDelay{30};

}  // namespace kvo_corvane
