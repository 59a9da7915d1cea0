#pragma once

// Errors of the bus client. Each type has a text form (`text()`, also what
// `{}` formats), a debug form naming the variant and the wrapped value, and
// gives the wrapped error as the cause of its `corvane::Error`.

#include <concepts>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "corvane/runtime/error.hpp"

namespace kvo_service_api {

// An error reported by the NATS client: its status code and its own text.
struct NatsError {
  int status = 0;
  std::string text;
  friend bool operator==(const NatsError&, const NatsError&) = default;
};

// The JSON reader's description of a body it could not read.
struct JsonError {
  std::string text;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

class PublishError {
 public:
  enum class Kind { NatsError };
  static PublishError nats_error(NatsError error) { return PublishError(std::move(error)); }

  Kind kind() const { return Kind::NatsError; }
  const NatsError& nats() const { return error_; }
  std::string text() const;        // "Error publishing message: <nats text>"
  std::string debug_text() const;  // NatsError("<nats text>")
  corvane::Error to_error() const;

 private:
  explicit PublishError(NatsError error) : error_(std::move(error)) {}
  NatsError error_;
};

class SubscribeError {
 public:
  enum class Kind { NatsError, UnexpectedMessage };
  static SubscribeError nats_error(NatsError error) { return SubscribeError(std::move(error)); }
  static SubscribeError unexpected_message(JsonError error) { return SubscribeError(std::move(error)); }

  Kind kind() const { return error_.index() == 0 ? Kind::NatsError : Kind::UnexpectedMessage; }
  const NatsError* nats() const { return std::get_if<NatsError>(&error_); }
  const JsonError* json() const { return std::get_if<JsonError>(&error_); }
  // "Error subscribing: {}" or "Failed to deserialize received message: {}"
  std::string text() const;
  std::string debug_text() const;
  corvane::Error to_error() const;

 private:
  explicit SubscribeError(std::variant<NatsError, JsonError> error) : error_(std::move(error)) {}
  std::variant<NatsError, JsonError> error_;
};

class ConnectionError {
 public:
  enum class Kind { NatsError };
  static ConnectionError nats_error(NatsError error) { return ConnectionError(std::move(error)); }

  Kind kind() const { return Kind::NatsError; }
  const NatsError& nats() const { return error_; }
  std::string text() const;  // "Error connecting to NATS server: {}"
  std::string debug_text() const;
  corvane::Error to_error() const;

 private:
  explicit ConnectionError(NatsError error) : error_(std::move(error)) {}
  NatsError error_;
};

class RequestError {
 public:
  enum class Kind { NatsError, UnexpectedMessage };
  static RequestError nats_error(NatsError error) { return RequestError(std::move(error)); }
  static RequestError unexpected_message(JsonError error) { return RequestError(std::move(error)); }

  Kind kind() const { return error_.index() == 0 ? Kind::NatsError : Kind::UnexpectedMessage; }
  const NatsError* nats() const { return std::get_if<NatsError>(&error_); }
  const JsonError* json() const { return std::get_if<JsonError>(&error_); }
  // "Error sending request: {}" or "Failed to deserialize reply message: {}"
  std::string text() const;
  std::string debug_text() const;
  corvane::Error to_error() const;

 private:
  explicit RequestError(std::variant<NatsError, JsonError> error) : error_(std::move(error)) {}
  std::variant<NatsError, JsonError> error_;
};

}  // namespace kvo_service_api

template <class E>
requires std::same_as<E, kvo_service_api::PublishError> || std::same_as<E, kvo_service_api::SubscribeError> ||
    std::same_as<E, kvo_service_api::ConnectionError> || std::same_as<E, kvo_service_api::RequestError>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const E& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
