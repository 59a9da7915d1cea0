#pragma once

// Typed reading from a generic nlohmann::json value, on the record-reading
// core of corvane/runtime/record_reading.hpp, with error texts in the form the
// signaling readers report: "invalid type: <value>, expected <what>",
// "invalid value: ...", "invalid length ...", "missing field `<key>`".
// Private to the signaling_messages module.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/runtime/error.hpp"
#include "corvane/runtime/record_reading.hpp"

namespace corvane::json_reading {

using Value = nlohmann::json;

// How the value met is named in "invalid type" / "invalid value" texts:
// null, boolean `true`, integer `-1`, floating point `1.0`, string "x", sequence, map.
std::string unexpected_text(const Value& value);

}  // namespace corvane::json_reading

// The generic value as the record-reading core sees it: a key map (one value
// per key, ascending byte order), so no key is ever met twice.
template <>
struct corvane::record_reading::RecordValue<nlohmann::json> {
  using Error = corvane::Error;
  static Error error(std::string text) { return Error(std::move(text)); }
  static bool is_null(const nlohmann::json& v) { return v.is_null(); }
  static bool is_object(const nlohmann::json& v) { return v.is_object(); }
  static bool is_array(const nlohmann::json& v) { return v.is_array(); }
  static auto& members(nlohmann::json& v) { return v.get_ref<nlohmann::json::object_t&>(); }
  static auto& elements(nlohmann::json& v) { return v.get_ref<nlohmann::json::array_t&>(); }
  static std::string unexpected_text(const nlohmann::json& v) { return json_reading::unexpected_text(v); }
  static std::string long_array_expectation(std::string_view, std::size_t) { return "fewer elements in array"; }
};

namespace corvane::json_reading {

using record_reading::assign;
using record_reading::read_struct;
template <class R>
using Field = record_reading::Field<R, Value>;

inline Error invalid_type(const Value& value, std::string_view expected) {
  return record_reading::invalid_type(value, expected);
}
inline Error invalid_value(const Value& value, std::string_view expected) {
  return record_reading::invalid_value(value, expected);
}

Result<std::string> read_text(Value&& value);
Result<std::optional<std::string>> read_optional_text(Value&& value);
Result<std::uint32_t> read_u32(Value&& value);
inline Result<Value> read_json(Value&& value) { return std::move(value); }
inline Result<std::optional<Value>> read_optional_json(Value&& value) {
  if (value.is_null()) return std::optional<Value>();
  return std::optional<Value>(std::move(value));
}

template <class T, class ReadElement>
Result<std::vector<T>> read_list(Value&& value, ReadElement read_element) {
  return record_reading::read_list<T>(std::move(value), read_element);
}

inline Result<std::vector<std::string>> read_text_list(Value&& value) {
  return read_list<std::string>(std::move(value), read_text);
}

// Null gives absent; anything else is read by `F`.
template <class T, auto F>
Result<std::optional<T>> read_optional(Value&& value) {
  return record_reading::read_optional<T, F>(std::move(value));
}

}  // namespace corvane::json_reading
