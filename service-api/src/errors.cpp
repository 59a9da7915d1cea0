/*
 * Gives the four error types their texts. Each `text()` is the message of `to_error()`, which puts
 * the stored NATS or JSON text as the cause under a fixed action phrase, so a NATS text
 * "Connection Closed" reads "Error publishing message: Connection Closed". `debug_text()` names
 * the variant with the quoted inner text, as `NatsError("Connection Closed")`. `SubscribeError`
 * and `RequestError` choose both their phrase and their variant name by whether they hold a NATS
 * error or a JSON one.
 */
#include "kvo_service_api/errors.hpp"

#include "corvane/runtime/text.hpp"

namespace kvo_service_api {
namespace {

// The cause keeps its own message, so callers that walk `cause()` still find the bare NATS or JSON
// text.
corvane::Error wrap(std::string_view action, const std::string& cause) {
  return corvane::Error::context(std::string(action), corvane::Error(cause));
}

// The inner text is quoted and escaped by `debug_string`, giving `UnexpectedMessage("missing field
// `id`")`.
std::string debug_of(std::string_view variant, const std::string& wrapped) {
  return fmt::format("{}({})", variant, corvane::debug_string(wrapped));
}

constexpr std::string_view kPublish = "Error publishing message";
constexpr std::string_view kSubscribe = "Error subscribing";
constexpr std::string_view kReceived = "Failed to deserialize received message";
constexpr std::string_view kConnect = "Error connecting to NATS server";
constexpr std::string_view kRequest = "Error sending request";
constexpr std::string_view kReply = "Failed to deserialize reply message";

}  // namespace

std::string PublishError::text() const { return to_error().message(); }
std::string PublishError::debug_text() const { return debug_of("NatsError", error_.text); }
corvane::Error PublishError::to_error() const { return wrap(kPublish, error_.text); }

std::string SubscribeError::text() const { return to_error().message(); }
std::string SubscribeError::debug_text() const {
  // When there is no NATS error, the JSON one is assumed to be present and is dereferenced.
  if (const auto* n = nats()) return debug_of("NatsError", n->text);
  return debug_of("UnexpectedMessage", json()->text);
}
corvane::Error SubscribeError::to_error() const {
  if (const auto* n = nats()) return wrap(kSubscribe, n->text);
  return wrap(kReceived, json()->text);
}

std::string ConnectionError::text() const { return to_error().message(); }
std::string ConnectionError::debug_text() const { return debug_of("NatsError", error_.text); }
corvane::Error ConnectionError::to_error() const { return wrap(kConnect, error_.text); }

std::string RequestError::text() const { return to_error().message(); }
std::string RequestError::debug_text() const {
  if (const auto* n = nats()) return debug_of("NatsError", n->text);
  return debug_of("UnexpectedMessage", json()->text);
}
corvane::Error RequestError::to_error() const {
  if (const auto* n = nats()) return wrap(kRequest, n->text);
  return wrap(kReply, json()->text);
}

}  // namespace kvo_service_api
