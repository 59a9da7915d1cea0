#include "kvo_service_api/client.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <variant>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <nats/nats.h>

#include "corvane/runtime/panic.hpp"

namespace kvo_service_api {
namespace {

// What the delivery thread needs: the hand-over and the channel's sending
// end, which only wakes the receiver. Freed by the subscription's completion
// callback, after which NATS calls the message handler no more.
struct SubscriptionFeed {
  std::shared_ptr<HandOver> hand_over;
  corvane::Sender<std::monostate> wake;
};

void on_message(natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
  NatsMessage owned(message);
  corvane::run_guarded([&] {
    auto* feed = static_cast<SubscriptionFeed*>(closure);
    if (feed->hand_over->put(std::move(owned))) feed->wake.send(std::monostate{});
  });
}

void on_complete(void* closure) {
  corvane::run_guarded([&] { delete static_cast<SubscriptionFeed*>(closure); });
}

}  // namespace

NatsClient adopt_nats_connection(natsConnection* connection) {
  return NatsClient(connection, [](natsConnection* c) { natsConnection_Destroy(c); });
}

NatsError last_nats_error(int status) {
  const auto s = static_cast<natsStatus>(status);
  std::string text = natsStatus_GetText(s);
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  if (detail != nullptr && *detail != '\0' && last == s) {
    std::string_view d(detail);
    // Drop the source location the client puts in front: "(conn.c:3041): ".
    if (d.front() == '(') {
      const auto end = d.find("): ");
      if (end != std::string_view::npos && d.substr(0, end).find(".c:") != std::string_view::npos)
        d.remove_prefix(end + 3);
    }
    if (!d.empty()) text = d;
  }
  return NatsError{status, std::move(text)};
}

void NatsMessageDeleter::operator()(natsMsg* message) const noexcept { natsMsg_Destroy(message); }

ApplicationInstanceId::ApplicationInstanceId(std::string_view service, std::string_view instance) {
  text_.reserve(service.size() + 1 + instance.size());
  text_.append(service).append(":").append(instance);
}

std::string create_correlation_id() {
  thread_local boost::uuids::random_generator generator;
  const boost::uuids::uuid id = generator();
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(32);
  for (auto byte : id) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

bool message_id_matches(natsMsg* message, std::string_view message_id) {
  // natsMsgHeader_Get matches the name exactly and case-sensitively and gives
  // the first value; a message without headers reports "not found" too.
  const char* value = nullptr;
  if (natsMsgHeader_Get(message, "messageId", &value) != NATS_OK || value == nullptr) return false;
  return std::string_view(value) == message_id;
}

std::string_view message_body(natsMsg* message) {
  const char* data = natsMsg_GetData(message);
  const int length = natsMsg_GetDataLength(message);
  if (data == nullptr || length <= 0) return {};
  return {data, static_cast<std::size_t>(length)};
}

void RawSubscription::Closer::operator()(natsSubscription* subscription) const noexcept {
  // Fails harmlessly when the subscription or its connection is already closed.
  natsSubscription_Unsubscribe(subscription);
  natsSubscription_Destroy(subscription);
}

bool HandOver::put(NatsMessage message) {
  // Messages of other operations go at once, as the stream would skip them.
  if (!message_id.empty() && !message_id_matches(message.get(), message_id)) return false;
  std::lock_guard lock(mutex);
  waiting.push_back(std::move(message));
  while (waiting.size() > limit) {
    waiting.pop_front();
    ++dropped;
  }
  if (wake_sent) return false;
  wake_sent = true;
  return true;
}

std::optional<NatsMessage> HandOver::take() {
  std::lock_guard lock(mutex);
  if (waiting.empty()) {
    wake_sent = false;
    return std::nullopt;
  }
  NatsMessage message = std::move(waiting.front());
  waiting.pop_front();
  return message;
}

std::uint64_t HandOver::take_dropped() {
  std::lock_guard lock(mutex);
  return std::exchange(dropped, 0);
}

boost::asio::awaitable<std::optional<NatsMessage>> RawSubscription::next_message() {
  for (;;) {
    if (auto message = hand_over_->take()) co_return message;
    // Nothing waits: the next put wakes us (or the end closes the channel).
    const auto woken = co_await wake_.receive();
    if (!woken) co_return hand_over_->take();
  }
}

std::uint64_t RawSubscription::take_dropped() { return hand_over_->take_dropped(); }

std::expected<void, PublishError> KvoServiceApiClient::publish_bytes(std::string_view subject, const Headers& headers,
                                                                     std::string_view body) const {
  const std::string subject_text(subject);
  natsMsg* raw = nullptr;
  natsStatus s = natsMsg_Create(&raw, subject_text.c_str(), nullptr, body.data(), static_cast<int>(body.size()));
  if (s != NATS_OK) return std::unexpected(PublishError::nats_error(last_nats_error(s)));
  NatsMessage message(raw);
  for (const auto& [name, value] : headers) {
    s = natsMsgHeader_Set(raw, name.c_str(), value.c_str());
    if (s != NATS_OK) return std::unexpected(PublishError::nats_error(last_nats_error(s)));
  }
  s = natsConnection_PublishMsg(nats_client_.get(), raw);
  if (s != NATS_OK) return std::unexpected(PublishError::nats_error(last_nats_error(s)));
  return {};
}

std::expected<RawSubscription, SubscribeError> KvoServiceApiClient::subscribe_subject(std::string_view subject,
                                                                                    std::string_view message_id,
                                                                                    std::size_t waiting_limit) const {
  auto [sender, receiver] = corvane::make_channel<std::monostate>();
  auto hand_over = std::make_shared<HandOver>();
  hand_over->message_id = std::string(message_id);
  hand_over->limit = std::max<std::size_t>(waiting_limit, 1);
  auto* feed = new SubscriptionFeed{hand_over, std::move(sender)};
  const std::string subject_text(subject);
  natsSubscription* raw = nullptr;
  natsStatus s = natsConnection_Subscribe(&raw, nats_client_.get(), subject_text.c_str(), on_message, feed);
  if (s != NATS_OK) {
    auto error = last_nats_error(s);
    delete feed;  // no subscription: nothing will call back
    return std::unexpected(SubscribeError::nats_error(std::move(error)));
  }
  s = natsSubscription_SetOnCompleteCB(raw, on_complete, feed);
  if (s != NATS_OK) {
    // Already closed (its connection went in the meantime). The handler may
    // still be running its last call, so the feed is left allocated rather
    // than freed under it.
    auto error = last_nats_error(s);
    natsSubscription_Destroy(raw);
    return std::unexpected(SubscribeError::nats_error(std::move(error)));
  }
  return RawSubscription(std::move(receiver), std::move(hand_over), raw);
}

}  // namespace kvo_service_api
