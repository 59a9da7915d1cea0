#pragma once

// The YAML layer under the configuration reader: libyaml's event stream for
// one document, with positions, plus YAML 1.2 core-schema scalar resolution.
// Kept private to the app_config module.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::yaml {

// 0-based, as libyaml counts; messages show both plus one.
struct Mark {
  std::size_t line = 0;
  std::size_t column = 0;
};

// " at line L column C", or nothing for the very first position.
std::string position_suffix(const Mark& mark);

enum class EventKind { Scalar, SequenceStart, SequenceEnd, MappingStart, MappingEnd, Alias };

struct Event {
  EventKind kind = EventKind::Scalar;
  Mark mark;
  // Scalars only.
  std::string value;
  bool plain = false;
  std::string tag;  // resolved tag URI, empty when untagged
  // Aliases only: index of the first event of the anchored node.
  std::size_t alias_target = 0;
};

// The node events of one document, in order (stream and document events left
// out). When libyaml failed inside the document, `events` stops there and
// `error` holds the text; a reader that runs past the end reports it.
struct Document {
  std::vector<Event> events;
  std::optional<std::string> error;
};

class EventLoader {
 public:
  // `text` must outlive the loader.
  explicit EventLoader(std::string_view text);
  ~EventLoader();
  EventLoader(const EventLoader&) = delete;
  EventLoader& operator=(const EventLoader&) = delete;

  // The first document; nullopt when the stream holds none (empty, only
  // comments). A syntax error before any document still yields a document
  // (empty, with the error).
  std::optional<Document> first_document();

  // After first_document(): true when anything but the end of the stream
  // follows the first document (another document, or a syntax error there).
  bool has_further_document();

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

// ---- core-schema resolution of a scalar

struct Integer {
  bool negative = false;
  std::optional<std::uint64_t> magnitude;  // absent when beyond 64 bits
  std::string decimal;                     // the value in decimal, sign included
};

struct Resolved {
  enum class Kind { Null, Bool, Int, Float, Str } kind = Kind::Str;
  bool boolean = false;
  Integer integer;
  double floating = 0;
};

bool is_null_text(std::string_view text);
std::optional<bool> parse_bool_text(std::string_view text);
// Unsigned forms only: decimal with optional "+", or "0x" / "0o" / "0b" digits.
std::optional<Integer> parse_unsigned_text(std::string_view text);

// What a scalar event stands for under the core schema and its tag.
Resolved resolve(const Event& scalar);

// The found-value wording of "invalid type" / "invalid value" messages.
std::string describe(const Event& event);
std::string describe(const Resolved& resolved, std::string_view text);

inline constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";
inline constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
inline constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
inline constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";
inline constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";

}  // namespace corvane::yaml
