/*
 * Reads the received command bodies and writes the published event. `parse` feeds the body through
 * nlohmann's SAX parser into `TreeBuilder`, which builds a `Node` tree that keeps object members
 * in order, repeated names included. Typed readers built on corvane's `read_struct` then turn that
 * tree into the payload structs, guided by per-struct field tables. `read_entries` reads each
 * server record on its own, so a bad record lands in `rejectedSignalingServers` instead of failing
 * the whole message. `unexpected_text` and `float_text` name the value that was met when a read
 * fails.
 */
#include "kvo_service_api/types.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane/runtime/record_reading.hpp"
#include "corvane/runtime/text.hpp"

namespace kvo_service_api {
namespace {

// A parsed JSON value that keeps object members in document order, repeated
// names included: the typed readers must see a member given twice, which
// nlohmann's own value (a map) would fold into one.
struct Member;

// Only the field matching `kind` carries meaning; the others stay at their defaults.
struct Node {
  enum class Kind { Null, Boolean, Signed, Unsigned, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t signed_number = 0;
  std::uint64_t unsigned_number = 0;
  double float_number = 0;
  std::string text;
  std::vector<Node> elements;
  // Not std::pair<std::string, Node>: std::vector takes an incomplete
  // element type, std::pair does not (libstdc++ with clang refuses it).
  std::vector<Member> members;
};

struct Member {
  std::string name;
  Node value;
};

// Bounds the nesting so that neither parsing nor destroying the tree can
// exhaust the stack.
constexpr std::size_t kMaxDepth = 128;

// A SAX handler: nlohmann calls one method per token, and a `false` return stops the parse. Open
// containers sit on `stack_` until their end token arrives.
class TreeBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  // Only a view is kept, so the body must outlive the builder; it is used to place error positions
  // in the text.
  explicit TreeBuilder(std::string_view input) : input_(input) {}

  bool null() { return add(Node{}); }
  bool boolean(bool value) {
    Node n;
    n.kind = Node::Kind::Boolean;
    n.boolean = value;
    return add(std::move(n));
  }
  bool number_integer(number_integer_t value) {
    Node n;
    n.kind = Node::Kind::Signed;
    n.signed_number = value;
    return add(std::move(n));
  }
  bool number_unsigned(number_unsigned_t value) {
    Node n;
    n.kind = Node::Kind::Unsigned;
    n.unsigned_number = value;
    return add(std::move(n));
  }
  bool number_float(number_float_t value, const string_t&) {
    Node n;
    n.kind = Node::Kind::Float;
    n.float_number = value;
    return add(std::move(n));
  }
  bool string(string_t& value) {
    Node n;
    n.kind = Node::Kind::String;
    n.text = std::move(value);
    return add(std::move(n));
  }
  bool binary(binary_t&) { return false; }  // not produced by the text parser
  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  // The name waits in the innermost frame until its value arrives, and `add` then moves it into
  // the `Member`.
  bool key(string_t& name) {
    stack_.back().key = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool end_array() { return close(); }
  // Returning `false` ends parsing; the text is kept in `error_` and reported by `result`.
  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag: the rest is the description.
    if (!what.empty() && what.front() == '[') {
      if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    error_ = corvane::json_reader_error_text(input_, position, last_token, what);
    return false;
  }

  // A recorded error, whether from the parser or the depth limit, wins over any partly built root.
  std::expected<Node, JsonError> result() && {
    if (!error_.empty()) return std::unexpected(JsonError{std::move(error_)});
    return std::move(root_);
  }

 private:
  struct Frame {
    Node node;
    std::string key;
  };

  // The 128th nested container still opens; the 129th sets "recursion limit exceeded" and stops
  // the parse.
  bool open(Node::Kind kind) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    Frame f;
    f.node.kind = kind;
    stack_.push_back(std::move(f));
    return true;
  }
  // The finished container moves into its parent, or becomes the root when it was the outermost.
  bool close() {
    Node done = std::move(stack_.back().node);
    stack_.pop_back();
    return add(std::move(done));
  }
  // With an empty stack the value is the whole document: a bare scalar or the outer container.
  // Inside an object the pending key is consumed, so each key pairs with exactly one value.
  bool add(Node node) {
    if (stack_.empty()) {
      root_ = std::move(node);
    } else if (stack_.back().node.kind == Node::Kind::Array) {
      stack_.back().node.elements.push_back(std::move(node));
    } else {
      stack_.back().node.members.push_back(Member{std::move(stack_.back().key), std::move(node)});
    }
    return true;
  }

  std::string_view input_;
  std::vector<Frame> stack_;
  Node root_;
  std::string error_;
};

// The parser's own return value is not needed, because any failure has already been recorded in
// the builder.
std::expected<Node, JsonError> parse(std::string_view body) {
  TreeBuilder builder(body);
  nlohmann::json::sax_parse(body.begin(), body.end(), &builder, nlohmann::json::input_format_t::json,
                            /*strict=*/true);
  return std::move(builder).result();
}

// ---- error texts ---------------------------------------------------------

std::string float_text(double value) {
  // Non-finite values are printed as fmt shows them, with nothing appended.
  if (!std::isfinite(value)) return fmt::format("{}", value);
  std::string text = fmt::format("{}", value);
  // fmt prints 3.0 as "3", so ".0" is added to give "3.0"; "2.5" and any exponent form are left as
  // they are.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// How the value met is named: null, boolean `true`, integer `-1`,
// floating point `1.0`, string "x", sequence, map.
std::string unexpected_text(const Node& n) {
  // Signed and unsigned values are both named "integer", so the text does not show which kind
  // nlohmann chose.
  switch (n.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Boolean:
      return fmt::format("boolean `{}`", n.boolean);
    case Node::Kind::Signed:
      return fmt::format("integer `{}`", n.signed_number);
    case Node::Kind::Unsigned:
      return fmt::format("integer `{}`", n.unsigned_number);
    case Node::Kind::Float:
      return fmt::format("floating point `{}`", float_text(n.float_number));
    case Node::Kind::String:
      return "string " + corvane::outside_text(corvane::debug_string(n.text));
    case Node::Kind::Array:
      return "sequence";
    case Node::Kind::Object:
      return "map";
  }
  // Reached only if `kind` holds a value outside the enum.
  return "value";
}

}  // namespace
}  // namespace kvo_service_api

// Members in document order: a key given twice is met twice.
template <>
struct corvane::record_reading::RecordValue<kvo_service_api::Node> {
  using Node = kvo_service_api::Node;
  using Error = kvo_service_api::JsonError;
  static Error error(std::string text) { return Error{std::move(text)}; }
  static bool is_null(const Node& n) { return n.kind == Node::Kind::Null; }
  static bool is_object(const Node& n) { return n.kind == Node::Kind::Object; }
  static bool is_array(const Node& n) { return n.kind == Node::Kind::Array; }
  // These return mutable references so that the readers can move member and element values out
  // instead of copying them.
  static auto& members(Node& n) { return n.members; }
  static auto& elements(Node& n) { return n.elements; }
  static std::string unexpected_text(const Node& n) { return kvo_service_api::unexpected_text(n); }
  static std::string long_array_expectation(std::string_view name, std::size_t count) {
    return array_expectation(name, count);
  }
};

namespace kvo_service_api {
namespace {

using corvane::record_reading::assign;
using corvane::record_reading::read_struct;
template <class R>
using Field = corvane::record_reading::Field<R, Node>;

std::unexpected<JsonError> invalid_type(const Node& n, std::string_view expected) {
  return std::unexpected(corvane::record_reading::invalid_type(n, expected));
}

std::unexpected<JsonError> error(std::string text) { return std::unexpected(JsonError{std::move(text)}); }

// ---- typed reading -------------------------------------------------------

std::expected<std::string, JsonError> read_string(Node&& n) {
  // Moving the text out leaves the node spent; each node is read only once.
  if (n.kind != Node::Kind::String) return invalid_type(n, "a string");
  return std::move(n.text);
}

// nlohmann reports non-negative integers as unsigned, so the signed case in practice holds
// negatives: -1 gives "invalid value: integer `-1`, expected u64". A float such as 1.0 is a type
// error.
std::expected<std::uint64_t, JsonError> read_u64(Node&& n) {
  switch (n.kind) {
    case Node::Kind::Unsigned:
      return n.unsigned_number;
    case Node::Kind::Signed:
      if (n.signed_number >= 0) return static_cast<std::uint64_t>(n.signed_number);
      return error(fmt::format("invalid value: integer `{}`, expected u64", n.signed_number));
    default:
      return invalid_type(n, "u64");
  }
}

using Validation = OstrelStreamingUseSignalingServersCommandV1SignalingServersServerCertificateValidation;
constexpr std::string_view kValidationName =
    "OstrelStreamingUseSignalingServersCommandV1SignalingServersServerCertificateValidation";
// The names must match the enum spellings; the lookup walks this array in order.
constexpr std::array<std::pair<std::string_view, Validation>, 3> kValidationVariants{{
    {"On", Validation::On},
    {"IgnoreAddress", Validation::IgnoreAddress},
    {"Off", Validation::Off},
}};

// Matching is exact and case-sensitive: "on" is an unknown variant.
std::expected<Validation, JsonError> validation_variant(std::string_view name) {
  for (const auto& [text, value] : kValidationVariants) {
    if (text == name) return value;
  }
  return error(
      fmt::format("unknown variant `{}`, expected one of `On`, `IgnoreAddress`, `Off`", corvane::outside_text(name)));
}

// A string naming the value, or an object with exactly one member named
// after it whose value is null.
std::expected<Validation, JsonError> read_validation(Node&& n) {
  // Worked cases: "Off" gives Off, {"Off":null} gives Off, {"Off":1} fails as not a unit, {} or
  // two keys fail on the single-key rule. The name is checked before the value.
  if (n.kind == Node::Kind::String) return validation_variant(n.text);
  if (n.kind == Node::Kind::Object) {
    if (n.members.size() != 1) return error("invalid value: map, expected map with a single key");
    auto& [name, unit] = n.members.front();
    auto variant = validation_variant(name);
    if (!variant) return variant;
    if (unit.kind != Node::Kind::Null) return invalid_type(unit, "unit");
    return variant;
  }
  return invalid_type(n, fmt::format("enum {}", kValidationName));
}

template <class T, auto Read>
std::expected<std::optional<T>, JsonError> read_optional(Node&& n) {
  return corvane::record_reading::read_optional<T, Read>(std::move(n));
}

using Entry = OstrelStreamingUseSignalingServersCommandV1SignalingServers;
using UseServers = OstrelStreamingUseSignalingServersCommandV1;

// The flag marks a required member; when several are missing, the first one in this order is
// reported. The validation member is optional and may be absent.
const std::array<Field<Entry>, 6> kEntryFields{{
    {"id", true, assign<Entry, &Entry::id, read_string>},
    {"address", true, assign<Entry, &Entry::address, read_string>},
    {"port", true, assign<Entry, &Entry::port, read_u64>},
    {"username", true, assign<Entry, &Entry::username, read_string>},
    {"password", true, assign<Entry, &Entry::password, read_string>},
    {"serverCertificateValidation", false,
     assign<Entry, &Entry::serverCertificateValidation, read_optional<Validation, read_validation>>},
}};

std::expected<Entry, JsonError> read_entry(Node&& n) {
  return read_struct(std::move(n), "OstrelStreamingUseSignalingServersCommandV1SignalingServers", kEntryFields);
}

using Rejected = OstrelStreamingUseSignalingServersCommandV1RejectedServer;

// The record's id when it has one that is a string, for the log and so that
// the server keeps its current connection.
std::optional<std::string> id_of(const Node& n) {
  // When `id` is repeated, the last string value is kept. It must be read here, before
  // `read_entry` moves the node out.
  if (n.kind != Node::Kind::Object) return std::nullopt;
  std::optional<std::string> id;
  for (const auto& member : n.members)
    if (member.name == "id" && member.value.kind == Node::Kind::String) id = member.value.text;
  return id;
}

// Each record on its own: a bad one is left out, the others are read.
corvane::record_reading::Status<Node> read_entries(UseServers& record, Node&& n) {
  // A non-array here rejects the whole message, not just one record.
  if (n.kind != Node::Kind::Array) return invalid_type(n, "a sequence");
  record.signalingServers.reserve(n.elements.size());
  for (std::size_t i = 0; i < n.elements.size(); ++i) {
    std::optional<std::string> id = id_of(n.elements[i]);
    auto entry = read_entry(std::move(n.elements[i]));
    if (entry) {
      record.signalingServers.push_back(std::move(*entry));
    } else {
      // `i` counts every record in the list, accepted ones included, so a reject at `index` 2 is
      // the list's third element.
      record.rejectedSignalingServers.push_back(Rejected{i, std::move(id), std::move(entry.error().text)});
    }
  }
  return {};
}

// A custom reader replaces `assign`, so that record errors are collected rather than returned.
const std::array<Field<UseServers>, 1> kUseServersFields{{
    {"signalingServers", true, read_entries},
}};

}  // namespace

// Doubled braces are fmt escapes: port 8443 gives {"tcpPort":8443}.
std::string to_json(const OstrelStreamingStreamServerInfoEventV1& event) {
  return fmt::format("{{\"tcpPort\":{}}}", event.tcpPort);
}

std::expected<OstrelStreamingPublishStreamServerInfoCommandV1, JsonError> from_json(
    std::string_view body, std::type_identity<OstrelStreamingPublishStreamServerInfoCommandV1>) {
  auto tree = parse(body);
  if (!tree) return std::unexpected(std::move(tree.error()));
  // With zero fields, an object body reads as empty because unknown members are skipped; a
  // non-empty array such as [1] fails on its length.
  return read_struct(std::move(*tree), "OstrelStreamingPublishStreamServerInfoCommandV1",
                     std::array<Field<OstrelStreamingPublishStreamServerInfoCommandV1>, 0>{});
}

std::expected<OstrelStreamingUseSignalingServersCommandV1, JsonError> from_json(
    std::string_view body, std::type_identity<OstrelStreamingUseSignalingServersCommandV1>) {
  auto tree = parse(body);
  if (!tree) return std::unexpected(std::move(tree.error()));
  // An error from parsing or from the outer struct rejects the whole message; record errors do
  // not.
  return read_struct(std::move(*tree), "OstrelStreamingUseSignalingServersCommandV1", kUseServersFields);
}

}  // namespace kvo_service_api
