#include "signaling_messages_reading.hpp"

#include <limits>
#include <vector>

#include "corvane/signaling/signaling_messages.hpp"

namespace corvane::json_reading {

std::string unexpected_text(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Value::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Value::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case Value::value_t::string:
      return "string " + outside_text(debug_string(value.get_ref<const std::string&>()));
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    case Value::value_t::binary:
      return "byte array";
    case Value::value_t::discarded:
      break;
  }
  return "discarded value";
}

Result<std::string> read_text(Value&& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return std::move(value.get_ref<std::string&>());
}

Result<std::optional<std::string>> read_optional_text(Value&& value) {
  if (value.is_null()) return std::optional<std::string>();
  auto text = read_text(std::move(value));
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

Result<std::uint32_t> read_u32(Value&& value) {
  constexpr auto max = std::numeric_limits<std::uint32_t>::max();
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > max) return std::unexpected(invalid_value(value, "u32"));
    return static_cast<std::uint32_t>(n);
  }
  if (value.is_number_integer()) {
    // Signed only when built in code rather than parsed; parsed ones are negative.
    auto n = value.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > max) return std::unexpected(invalid_value(value, "u32"));
    return static_cast<std::uint32_t>(n);
  }
  return std::unexpected(invalid_type(value, "u32"));
}

}  // namespace corvane::json_reading

namespace corvane {

namespace {

// Builds the DOM like nlohmann's own parser (last duplicate key wins) but
// stops at a nesting limit: copying, dumping and rendering a value all
// recurse, so an unbounded depth from the network could exhaust the stack.
class BoundedDomParser {
 public:
  using Json = nlohmann::json;

  BoundedDomParser(Json& root, std::string_view input) : dom_(root, false), input_(input) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool key(Json::string_t& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& last_token, const Exception& ex) {
    error_ = json_reader_error_text(input_, position, last_token, ex.what());
    return false;
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ <= max_json_depth) return true;
    error_ = fmt::format("JSON nesting deeper than {} levels", max_json_depth);
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::string_view input_;
  std::size_t depth_ = 0;
  std::optional<std::string> error_;
};

}  // namespace

Result<nlohmann::json> parse_json_text(std::string_view text) {
  nlohmann::json root;
  BoundedDomParser parser(root, text);
  try {
    bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &parser);
    if (ok && !parser.error()) return root;
  } catch (const nlohmann::json::exception& e) {
    return fail(outside_text(e.what()));
  }
  return fail(parser.error().value_or("invalid JSON text"));
}

}  // namespace corvane
