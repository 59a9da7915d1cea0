#pragma once

// The core of the typed JSON record readers (signaling messages, bus
// payloads): fields with their wire keys, the object and array forms of a
// record, and the texts of their errors ("missing field `k`", "invalid type:
// <value>, expected <what>", "invalid length N, expected struct R with N
// elements"). Generic over the JSON value, so that each reader keeps its own:
// a key map, or members in document order.
//
// A value type V is described by a specialisation of RecordValue<V>:
//   using Error = ...;  static Error error(std::string text);
//   static bool is_null(const V&), is_object(const V&), is_array(const V&);
//   static auto& members(V&);   // (key, V) pairs, in the order they are read
//   static auto& elements(V&);  // a vector of V
//   static std::string unexpected_text(const V&);  // "null", "map", "string \"x\"", ...
//   static std::string long_array_expectation(std::string_view record, std::size_t count);

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace corvane::record_reading {

template <class V>
struct RecordValue;

template <class V>
using ErrorOf = typename RecordValue<V>::Error;
template <class V>
using Status = std::expected<void, ErrorOf<V>>;
template <class T, class V>
using Read = std::expected<T, ErrorOf<V>>;

// "struct <name> with <count> element(s)".
inline std::string array_expectation(std::string_view name, std::size_t count) {
  return fmt::format("struct {} with {} element{}", name, count, count == 1 ? "" : "s");
}

template <class V>
ErrorOf<V> invalid_type(const V& value, std::string_view expected) {
  return RecordValue<V>::error(
      fmt::format("invalid type: {}, expected {}", RecordValue<V>::unexpected_text(value), expected));
}

template <class V>
ErrorOf<V> invalid_value(const V& value, std::string_view expected) {
  return RecordValue<V>::error(
      fmt::format("invalid value: {}, expected {}", RecordValue<V>::unexpected_text(value), expected));
}

// One field of record R: its wire key, whether the key must be present, and
// how its value is read into the record.
template <class R, class V>
struct Field {
  std::string_view key;
  bool required;
  Status<V> (*read)(R& record, V&& value);
};

// Stores what reader `F` makes of the value into member `M`.
template <class R, auto M, auto F, class V>
Status<V> assign(R& record, V&& value) {
  auto result = F(std::move(value));
  if (!result) return std::unexpected(std::move(result.error()));
  record.*M = std::move(*result);
  return {};
}

// Null gives absent; anything else is read by `F`.
template <class T, auto F, class V>
Read<std::optional<T>, V> read_optional(V&& value) {
  if (RecordValue<V>::is_null(value)) return std::optional<T>();
  auto result = F(std::move(value));
  if (!result) return std::unexpected(std::move(result.error()));
  return std::optional<T>(std::move(*result));
}

// An array whose elements are read in order by `read_element`; the first
// failing element ends the reading.
template <class T, class V, class ReadElement>
Read<std::vector<T>, V> read_list(V&& value, ReadElement read_element) {
  if (!RecordValue<V>::is_array(value)) return std::unexpected(invalid_type(value, "a sequence"));
  auto& elements = RecordValue<V>::elements(value);
  std::vector<T> out;
  out.reserve(elements.size());
  for (auto& element : elements) {
    auto item = read_element(std::move(element));
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

// Reads record R from an object (members in the value's order, unknown keys
// skipped unread; the first failing value, or a known key met a second time,
// ends the reading; then the first missing required field in declaration
// order) or from an array (values by position in declaration order, exactly
// as many as R has fields).
template <class R, std::size_t N, class V>
Read<R, V> read_struct(V&& value, std::string_view name, const std::array<Field<R, V>, N>& fields) {
  using Traits = RecordValue<V>;
  R record{};
  if (Traits::is_object(value)) {
    std::array<bool, N> present{};
    for (auto& [key, member] : Traits::members(value)) {
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].key != key) continue;
        if (present[i]) return std::unexpected(Traits::error(fmt::format("duplicate field `{}`", fields[i].key)));
        present[i] = true;
        if (auto r = fields[i].read(record, std::move(member)); !r) return std::unexpected(std::move(r.error()));
        break;
      }
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].required && !present[i])
        return std::unexpected(Traits::error(fmt::format("missing field `{}`", fields[i].key)));
    }
    return record;
  }
  if (Traits::is_array(value)) {
    auto& elements = Traits::elements(value);
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= elements.size()) {
        return std::unexpected(
            Traits::error(fmt::format("invalid length {}, expected {}", elements.size(), array_expectation(name, N))));
      }
      if (auto r = fields[i].read(record, std::move(elements[i])); !r) return std::unexpected(std::move(r.error()));
    }
    if (elements.size() > N) {
      return std::unexpected(Traits::error(
          fmt::format("invalid length {}, expected {}", elements.size(), Traits::long_array_expectation(name, N))));
    }
    return record;
  }
  return std::unexpected(invalid_type(value, fmt::format("struct {}", name)));
}

}  // namespace corvane::record_reading
