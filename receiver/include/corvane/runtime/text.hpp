#pragma once

// Text helpers shared by every module: strict UTF-8 decoding, the one debug
// quoting of the `{:?}` forms, the one JSON string escaping of the outgoing
// templates, and how text that came from outside (frames, bus bodies, the
// JSON reader's messages) may appear in a log line or an error text:
// credentials masked and at most `quoted_text_limit` bytes of it.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// ---- UTF-8 (strict: no overlong forms, no surrogates, nothing above U+10FFFF)

struct Utf8Sequence {
  std::optional<char32_t> code_point;  // absent: ill-formed
  // Bytes taken: the whole sequence, or the maximal ill-formed subpart (at least 1).
  std::size_t length = 0;
  // Ill-formed only because the text ends inside a sequence that was well-formed so far.
  bool truncated = false;
};

// Decodes the sequence that starts at byte `at` (< text.size()).
Utf8Sequence decode_utf8(std::string_view text, std::size_t at);

struct Utf8Error {
  std::size_t index = 0;    // where the first ill-formed sequence starts
  std::size_t length = 0;   // its maximal ill-formed subpart, in bytes
  bool incomplete = false;  // the text ends inside it
};

std::optional<Utf8Error> find_invalid_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);

// Every maximal ill-formed subpart becomes one U+FFFD.
std::string utf8_lossy(std::string_view text);

// ---- Debug quoting

// Between double quotes: \" \\ \n \r \t \0; other controls and the invisible
// format characters (zero-width, bidirectional overrides, separators) as
// \u{hex}; each byte of an ill-formed UTF-8 sequence as \xhh.
std::string debug_string(std::string_view text);
inline std::string debug_string(const std::string& text) { return debug_string(std::string_view(text)); }
inline std::string debug_string(const char* text) { return debug_string(std::string_view(text)); }

// ---- JSON strings of outgoing templates: quotation mark and backslash
// escaped, characters below U+0020 as \b \t \n \f \r or \u00XX (lowercase
// hex); everything else, non-ASCII included, unchanged.

void append_json_string(std::string& out, std::string_view text);
// `text` as a JSON string literal, quotes included.
std::string json_string(std::string_view text);

// ---- Text from outside

// The JSON members whose values never reach a log line.
inline constexpr std::array<std::string_view, 3> credential_keys = {"accessToken", "username", "password"};
bool is_credential_key(std::string_view key);

// Every JSON member named by `credential_keys`, at any depth and inside JSON
// carried in string values, gets the value "***"; the rest of the text is
// kept byte for byte. Lenient: a broken or truncated text is masked as far
// as it goes, and text that is no JSON at all passes unchanged. A text
// quoted by debug_string is masked like the text it quotes, and its escapes
// are kept.
std::string mask_credentials(std::string_view text);

inline constexpr std::size_t quoted_text_limit = 4096;

// At most `limit` bytes of `text`, cut before a UTF-8 sequence, followed by
// "… (N bytes)" with the whole text's length when it was cut.
std::string bound_text(std::string_view text, std::size_t limit = quoted_text_limit);

// What a log line or error text quotes of a text from outside: credentials
// masked, then bounded; only the first `limit` bytes are looked at.
std::string outside_text(std::string_view text, std::size_t limit = quoted_text_limit);

// The JSON reader's message about `input` with the token it quotes ("last
// read: '...'", the token ending at byte `position` of the input) masked like
// the input and bounded: the reader quotes raw input, secrets included.
std::string json_reader_error_text(std::string_view input, std::size_t position, std::string_view token,
                                   std::string_view message);

}  // namespace corvane
