#pragma once

// The bus connection that both bus tasks use: the broker at
// "localhost:<KVO_NATS_BROKER_PORT>" over TLS with the program's client
// certificate, and the connection events of the NATS client.
// Log target: "kvo_corvane".

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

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
// (never block, never throw). Closed is the last call it gets. The client's
// destruction takes it back: a call under way ends first, none follows, and
// it is destroyed on the destroying thread.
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

// Blocking: a round trip to the broker, after which it holds every
// subscription made on the connection before the call.
corvane::VoidResult confirm_round_trip(const kvo_service_api::KvoServiceApiClient& client,
                                       std::chrono::milliseconds timeout);

// Whether the server-list subscription is in place on the broker. The port
// announcement is what a list publisher answers with its list, and the
// broker delivers a list only to subscriptions it already holds; so when
// the port was announced while the list subscription was not in place (the
// two tasks reconnect on their own connections, in no fixed order), the
// port task announces again once it is.
class ListSubscriptionWatch {
 public:
  // Ends its listener's calls when destroyed.
  class Registration {
   public:
    Registration(ListSubscriptionWatch* watch, std::uint64_t id) : watch_(watch), id_(id) {}
    Registration(Registration&& other) noexcept : watch_(std::exchange(other.watch_, nullptr)), id_(other.id_) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    Registration& operator=(Registration&&) = delete;
    ~Registration();

   private:
    ListSubscriptionWatch* watch_;
    std::uint64_t id_;
  };

  // The list task: confirmed in place on the broker, or no longer.
  void set_in_place(bool in_place);
  bool in_place() const;
  // `notify` is called, on the caller of set_in_place, each time the
  // subscription comes into place; it must only hand over.
  [[nodiscard]] Registration listen(std::function<void()> notify);

 private:
  mutable std::mutex mutex_;
  bool in_place_ = false;
  std::map<std::uint64_t, std::function<void()>> listeners_;
  std::uint64_t next_id_ = 0;
};

// The process's one watch, shared by its two bus tasks.
ListSubscriptionWatch& list_subscription_watch();

// The bus tasks' pause between attempts. The task bodies that take no delay
// wait on a timer.
inline constexpr std::chrono::seconds kBusReconnectDelay{30};

}  // namespace kvo_corvane
