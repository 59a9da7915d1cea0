#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace corvane {

// The general error value: one line of text plus an optional cause.
// `message()` is the full outermost text, which already ends with the
// cause's text when the error was made with `context`.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "Failed to <action>: <cause text>", keeping the cause for callers that walk the chain.
  static Error context(std::string action, Error cause) {
    Error e(action + ": " + cause.message_);
    e.cause_ = std::make_shared<Error>(std::move(cause));
    return e;
  }

  const std::string& message() const noexcept { return message_; }
  const Error* cause() const noexcept { return cause_.get(); }

  friend bool operator==(const Error& a, const Error& b) { return a.message_ == b.message_; }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

using VoidResult = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

}  // namespace corvane

template <>
struct fmt::formatter<corvane::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const corvane::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
