#include "kvo_service_api/client.hpp"

#include <array>
#include <cstring>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <nats/nats.h>

#include "corvane/runtime/panic.hpp"

namespace kvo_service_api {
namespace {

// What the delivery thread needs: only the sending end of the channel.
// Freed by the subscription's completion callback, after which NATS calls
// the message handler no more.
struct SubscriptionFeed {
  corvane::Sender<NatsMessage> sender;
};

void on_message(natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
  NatsMessage owned(message);
  corvane::run_guarded([&] { static_cast<SubscriptionFeed*>(closure)->sender.send(std::move(owned)); });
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

boost::asio::awaitable<std::optional<NatsMessage>> RawSubscription::next_message() {
  co_return co_await messages_.receive();
}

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

std::expected<RawSubscription, SubscribeError> KvoServiceApiClient::subscribe_subject(std::string_view subject) const {
  auto [sender, receiver] = corvane::make_channel<NatsMessage>();
  auto* feed = new SubscriptionFeed{std::move(sender)};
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
  return RawSubscription(std::move(receiver), raw);
}

}  // namespace kvo_service_api
