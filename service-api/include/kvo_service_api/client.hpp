#pragma once

// The typed bus client. It is handed an established NATS connection and only
// uses it: it never connects, reconnects or closes anything itself, and it
// writes no log lines.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane/runtime/channel.hpp"
#include "kvo_service_api/errors.hpp"
#include "kvo_service_api/operations.hpp"
#include "kvo_service_api/types.hpp"

typedef struct __natsConnection natsConnection;
typedef struct __natsSubscription natsSubscription;
typedef struct __natsMsg natsMsg;

namespace kvo_service_api {

// The NATS connection handle: cheap to copy, all copies share one
// connection, which is closed and freed when the last copy goes.
using NatsClient = std::shared_ptr<natsConnection>;
NatsClient adopt_nats_connection(natsConnection* connection);

// The NATS client's error for `status`, with the more detailed text that the
// calling thread's last NATS call left, when it is about that status. Call it
// on the thread that made the failing call.
NatsError last_nats_error(int status);

struct NatsMessageDeleter {
  void operator()(natsMsg* message) const noexcept;
};
using NatsMessage = std::unique_ptr<natsMsg, NatsMessageDeleter>;

// The sender identity of published messages: service, ":", instance.
class ApplicationInstanceId {
 public:
  ApplicationInstanceId(std::string_view service, std::string_view instance);
  const std::string& text() const { return text_; }
  friend bool operator==(const ApplicationInstanceId&, const ApplicationInstanceId&) = default;

 private:
  std::string text_;
};

// A new random UUID version 4 as 32 lowercase hexadecimal digits.
std::string create_correlation_id();

// Header names and values in insertion order.
using Headers = std::vector<std::pair<std::string, std::string>>;

// True when the first value of the message's `messageId` header is exactly
// `message_id`; the header name is matched exactly, case-sensitively.
bool message_id_matches(natsMsg* message, std::string_view message_id);
std::string_view message_body(natsMsg* message);

// Messages handed over by the NATS delivery thread, waiting to be taken:
// at most `limit` of them; when more arrive, the oldest waiting ones are
// dropped (and counted), so a flood costs bounded memory and the newest
// message is always among those taken.
struct HandOver {
  std::string message_id;  // when not empty: only messages whose messageId is this are kept
  std::size_t limit = 1;

  // Called by the delivery thread; true when the receiver must be woken.
  bool put(NatsMessage message);
  std::optional<NatsMessage> take();
  std::uint64_t take_dropped();

  std::mutex mutex;
  std::deque<NatsMessage> waiting;
  std::uint64_t dropped = 0;
  bool wake_sent = false;
};

// A plain subscription to one subject whose messages arrive through a
// bounded hand-over (the NATS delivery thread only hands them over). Ends
// when the subscription is closed, for example with its connection;
// destroying it unsubscribes.
class RawSubscription {
 public:
  RawSubscription(RawSubscription&&) noexcept = default;
  RawSubscription& operator=(RawSubscription&&) noexcept = default;
  ~RawSubscription() = default;

  // The next message, or nullopt once the subscription has ended.
  boost::asio::awaitable<std::optional<NatsMessage>> next_message();
  // Messages dropped from the hand-over since the last call.
  std::uint64_t take_dropped();

 private:
  friend class KvoServiceApiClient;
  struct Closer {
    void operator()(natsSubscription* subscription) const noexcept;
  };
  RawSubscription(corvane::Receiver<std::monostate> wake, std::shared_ptr<HandOver> hand_over,
                  natsSubscription* subscription)
      : wake_(std::move(wake)), hand_over_(std::move(hand_over)), subscription_(subscription) {}

  corvane::Receiver<std::monostate> wake_;
  std::shared_ptr<HandOver> hand_over_;
  // Declared last: unsubscribing comes before the hand-over is given up.
  std::unique_ptr<natsSubscription, Closer> subscription_;
};

// The stream of one operation: messages whose `messageId` names the
// operation, each read into its payload. Other messages are dropped without
// a trace; a body that does not read yields one error item and the stream
// goes on.
template <Operation O>
class Subscription {
 public:
  using Item = std::expected<typename O::Payload, SubscribeError>;

  explicit Subscription(RawSubscription raw) : raw_(std::move(raw)) {}

  // Messages of the operation dropped, unread, since the last call: more
  // arrived than were let wait.
  std::uint64_t take_dropped() { return raw_.take_dropped(); }

  // The next item, or nullopt once the subscription has ended.
  boost::asio::awaitable<std::optional<Item>> next() {
    for (;;) {
      auto message = co_await raw_.next_message();
      if (!message) co_return std::nullopt;
      if (!message_id_matches(message->get(), O::message_id)) continue;
      auto payload = from_json<typename O::Payload>(message_body(message->get()));
      if (!payload) co_return Item(std::unexpect, SubscribeError::unexpected_message(std::move(payload.error())));
      co_return Item(std::move(*payload));
    }
  }

 private:
  RawSubscription raw_;
};

class KvoServiceApiClient {
 public:
  // Connects nothing and cannot fail.
  KvoServiceApiClient(NatsClient nats_client, ApplicationInstanceId application_instance_id)
      : nats_client_(std::move(nats_client)),
        application_instance_id_(std::make_shared<const ApplicationInstanceId>(std::move(application_instance_id))) {}

  const NatsClient& nats_client() const { return nats_client_; }
  const ApplicationInstanceId& application_instance_id() const { return *application_instance_id_; }

  // The five headers of every published message, with a fresh correlationId.
  template <Operation O>
  Headers create_headers() const {
    return {
        {"correlationId", create_correlation_id()},
        {"messageVersion", "1.0.0"},
        {"applicationInstanceId", application_instance_id_->text()},
        {"headerVersion", "2.0.0"},
        {"messageId", std::string(O::message_id)},
    };
  }

  // Completes once the NATS client has accepted the message for sending: no
  // flush, no acknowledgement. Fails only when the client refuses it.
  template <Operation O>
  boost::asio::awaitable<std::expected<void, PublishError>> publish(typename O::Payload payload) const {
    std::string body;
    body.reserve(128);
    body += to_json(payload);
    co_return publish_bytes(O::subject, create_headers<O>(), body);
  }

  // A plain subscription (no queue group) to the operation's subject. At
  // most `waiting_limit` of its messages wait to be taken; older ones are
  // dropped when more arrive.
  template <Operation O>
  boost::asio::awaitable<std::expected<Subscription<O>, SubscribeError>> subscribe(
      std::size_t waiting_limit = kDefaultWaitingLimit) const {
    auto raw = subscribe_subject(O::subject, O::message_id, waiting_limit);
    if (!raw) co_return std::unexpected(std::move(raw.error()));
    co_return Subscription<O>(std::move(*raw));
  }

  std::expected<void, PublishError> publish_bytes(std::string_view subject, const Headers& headers,
                                                  std::string_view body) const;
  std::expected<RawSubscription, SubscribeError> subscribe_subject(std::string_view subject,
                                                                  std::string_view message_id = {},
                                                                  std::size_t waiting_limit = kDefaultWaitingLimit) const;

  static constexpr std::size_t kDefaultWaitingLimit = 16;

 private:
  NatsClient nats_client_;
  std::shared_ptr<const ApplicationInstanceId> application_instance_id_;
};

}  // namespace kvo_service_api
