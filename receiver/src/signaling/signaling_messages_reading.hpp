#pragma once

// Typed reading from a generic nlohmann::json value, with error texts in the
// form the signaling readers report: "invalid type: <value>, expected <what>",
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

namespace corvane::json_reading {

using Value = nlohmann::json;

// How the value met is named in "invalid type" / "invalid value" texts:
// null, boolean `true`, integer `-1`, floating point `1.0`, string "x", sequence, map.
std::string unexpected_text(const Value& value);

Error invalid_type(const Value& value, std::string_view expected);
Error invalid_value(const Value& value, std::string_view expected);

Result<std::string> read_text(Value&& value);
Result<std::optional<std::string>> read_optional_text(Value&& value);
Result<std::uint32_t> read_u32(Value&& value);
inline Result<Value> read_json(Value&& value) { return std::move(value); }
inline Result<std::optional<Value>> read_optional_json(Value&& value) {
  if (value.is_null()) return std::optional<Value>();
  return std::optional<Value>(std::move(value));
}

// An array whose elements are read in order by `read_element`; the first
// failing element ends the reading.
template <class T, class ReadElement>
Result<std::vector<T>> read_list(Value&& value, ReadElement read_element) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  auto& elements = value.get_ref<Value::array_t&>();
  std::vector<T> out;
  out.reserve(elements.size());
  for (auto& element : elements) {
    auto item = read_element(std::move(element));
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

inline Result<std::vector<std::string>> read_text_list(Value&& value) {
  return read_list<std::string>(std::move(value), read_text);
}

// One field of record R: its wire key, whether the key must be present, and
// how its value is read into the record.
template <class R>
struct Field {
  std::string_view key;
  bool required;
  VoidResult (*read)(R& record, Value&& value);
};

// Stores the result of reader `F` into member `M`.
template <class R, auto M, auto F>
VoidResult assign(R& record, Value&& value) {
  auto result = F(std::move(value));
  if (!result) return std::unexpected(std::move(result.error()));
  record.*M = std::move(*result);
  return {};
}

std::string array_expectation(std::string_view name, std::size_t field_count);

// Reads record R from an object (keys in the map's ascending byte order,
// unknown keys skipped unread, the first failing value wins, then the first
// missing required field in declaration order) or from an array (values by
// position in declaration order).
template <class R, std::size_t N>
Result<R> read_struct(Value&& value, std::string_view name, const std::array<Field<R>, N>& fields) {
  R record{};
  if (value.is_object()) {
    std::array<bool, N> present{};
    for (auto& [key, member] : value.get_ref<Value::object_t&>()) {
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].key != key) continue;
        present[i] = true;
        if (auto r = fields[i].read(record, std::move(member)); !r) return std::unexpected(std::move(r.error()));
        break;
      }
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].required && !present[i]) return fail("missing field `{}`", fields[i].key);
    }
    return record;
  }
  if (value.is_array()) {
    auto& elements = value.get_ref<Value::array_t&>();
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= elements.size()) {
        return fail("invalid length {}, expected {}", elements.size(), array_expectation(name, N));
      }
      if (auto r = fields[i].read(record, std::move(elements[i])); !r) return std::unexpected(std::move(r.error()));
    }
    if (elements.size() > N) return fail("invalid length {}, expected fewer elements in array", elements.size());
    return record;
  }
  return std::unexpected(invalid_type(value, fmt::format("struct {}", name)));
}

// Null gives absent; anything else is read by `F`.
template <class T, auto F>
Result<std::optional<T>> read_optional(Value&& value) {
  if (value.is_null()) return std::optional<T>();
  auto result = F(std::move(value));
  if (!result) return std::unexpected(std::move(result.error()));
  return std::optional<T>(std::move(*result));
}

}  // namespace corvane::json_reading
