#include "corvane/runtime/text.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace corvane {

// ---- UTF-8 -------------------------------------------------------------------

Utf8Sequence decode_utf8(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(at);
  if (b0 < 0x80) return {b0, 1, false};
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1;
    cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2;
    cp = b0 & 0x0f;
    if (b0 == 0xe0) lo = 0xa0;  // overlong
    if (b0 == 0xed) hi = 0x9f;  // surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xf0) lo = 0x90;  // overlong
    if (b0 == 0xf4) hi = 0x8f;  // above U+10FFFF
  } else {
    return {std::nullopt, 1, false};
  }
  std::size_t length = 1;
  for (std::size_t k = 1; k <= need; ++k) {
    if (at + k >= text.size()) return {std::nullopt, length, true};
    const unsigned char b = byte(at + k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) return {std::nullopt, length, false};
    cp = (cp << 6) | (b & 0x3f);
    ++length;
  }
  return {cp, length, false};
}

std::optional<Utf8Error> find_invalid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Sequence s = decode_utf8(text, i);
    if (!s.code_point) return Utf8Error{i, s.length, s.truncated};
    i += s.length;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) { return !find_invalid_utf8(text); }

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Sequence s = decode_utf8(text, i);
    if (s.code_point) {
      out.append(text.substr(i, s.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += s.length;
  }
  return out;
}

namespace {

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// Controls and the invisible format characters that could disguise what a
// log line says.
bool is_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
  if (c == 0xad || c == 0x61c || c == 0x180e || c == 0xfeff) return false;
  if ((c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f)) return false;
  if ((c >= 0xfff9 && c <= 0xfffb) || c == 0xfffe || c == 0xffff) return false;
  if (c == 0xe0001 || (c >= 0xe0020 && c <= 0xe007f)) return false;
  return true;
}

}  // namespace

// ---- Debug quoting --------------------------------------------------------------

std::string debug_string(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Sequence s = decode_utf8(text, i);
    if (!s.code_point) {
      // Byte by byte: the bytes after the first may start a sequence of their own.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (*s.code_point) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (is_printable(*s.code_point)) {
          out.append(text.substr(i, s.length));
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*s.code_point));
        }
    }
    i += s.length;
  }
  out += '"';
  return out;
}

// ---- JSON strings ------------------------------------------------------------------

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out.push_back(hex[(c >> 4) & 0xf]);
          out.push_back(hex[c & 0xf]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

// ---- Credential masking ---------------------------------------------------------------

bool is_credential_key(std::string_view key) {
  return std::find(credential_keys.begin(), credential_keys.end(), key) != credential_keys.end();
}

namespace {

constexpr std::string_view kMask = "\"***\"";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct StringLiteral {
  std::size_t end;  // one past the closing quote, or the end of the text
  bool closed;
};

StringLiteral string_literal(std::string_view text, std::size_t open) {
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return {i + 1, true};
    }
  }
  return {text.size(), false};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at `at`, or nothing.
std::optional<char32_t> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  char32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int d = hex_value(text[at + k]);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<char32_t>(d);
  }
  return v;
}

// `\u{hex}` at `at` (just after the backslash): the code point and the bytes
// the escape takes, or nothing.
std::optional<std::pair<char32_t, std::size_t>> braced_code_point(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size() || text[at] != 'u' || text[at + 1] != '{') return std::nullopt;
  char32_t v = 0;
  for (std::size_t k = at + 2; k < text.size() && k < at + 9; ++k) {
    if (text[k] == '}') {
      if (k == at + 2) return std::nullopt;
      return std::pair{v, k + 1 - at};
    }
    const int d = hex_value(text[k]);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<char32_t>(d);
  }
  return std::nullopt;
}

// The content of a string literal (without its quotes), escapes decoded;
// lenient: a broken escape is kept as it stands, a lone surrogate is U+FFFD.
// The escapes of debug quoting (\0, \xhh, \u{hex}), which JSON has none of,
// are decoded too, and `debug_quoted` says whether there were any: a log
// line's quoted text must be masked like the text it quotes, and a value
// that ended at a `}` of \u{7f} would show the rest of a secret.
std::string decode_json_string(std::string_view body, bool* debug_quoted = nullptr) {
  std::string out;
  out.reserve(body.size());
  const auto debug_escape = [&] {
    if (debug_quoted) *debug_quoted = true;
  };
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c != '\\' || i + 1 >= body.size()) {
      out += c;
      continue;
    }
    const char e = body[++i];
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case '0':
        out += '\0';
        debug_escape();
        break;
      case 'x': {
        const int hi = i + 2 < body.size() ? hex_value(body[i + 1]) : -1;
        const int lo = hi >= 0 ? hex_value(body[i + 2]) : -1;
        if (lo < 0) {
          out += e;
          break;
        }
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        debug_escape();
        break;
      }
      case 'u': {
        if (auto braced = braced_code_point(body, i)) {
          const char32_t cp = braced->first;
          append_utf8(out, (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff ? char32_t{0xfffd} : cp);
          i += braced->second - 1;
          debug_escape();
          break;
        }
        auto unit = hex4(body, i + 1);
        if (!unit) {
          out += "\\u";
          break;
        }
        i += 4;
        char32_t cp = *unit;
        if (cp >= 0xd800 && cp <= 0xdbff && i + 2 < body.size() && body[i + 1] == '\\' && body[i + 2] == 'u') {
          if (auto low = hex4(body, i + 3); low && *low >= 0xdc00 && *low <= 0xdfff) {
            cp = 0x10000 + ((cp - 0xd800) << 10) + (*low - 0xdc00);
            i += 6;
          }
        }
        append_utf8(out, cp >= 0xd800 && cp <= 0xdfff ? char32_t{0xfffd} : cp);
        break;
      }
      default:
        out += e;
        break;
    }
  }
  return out;
}

// One past the JSON value that starts at `i`; lenient: stops at the end of the text.
std::size_t value_end(std::string_view text, std::size_t i) {
  if (i >= text.size()) return i;
  const char c = text[i];
  if (c == '"') return string_literal(text, i).end;
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < text.size()) {
      const char d = text[i];
      if (d == '"') {
        i = string_literal(text, i).end;
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if ((d == '}' || d == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && !is_space(text[i])) ++i;
  return i;
}

// Whether `text` may hold a credential member: a name written with escapes
// ("pass\u0077ord") spells none of the keys until it is decoded.
bool may_mention_credential_key(std::string_view text) {
  if (text.find('\\') != std::string_view::npos) return true;
  return std::any_of(credential_keys.begin(), credential_keys.end(),
                     [&](std::string_view key) { return text.find(key) != std::string_view::npos; });
}

// Walks `text` as JSON, as far as it goes, and writes the masked text to
// `out`. `masked` collects the byte ranges of `text` whose content was
// replaced: credential values, and string values whose JSON content held
// credentials.
void mask_into(std::string& out, std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>* masked) {
  out.reserve(out.size() + text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t quote = text.find('"', i);
    if (quote == std::string_view::npos) {
      out.append(text.substr(i));
      return;
    }
    out.append(text.substr(i, quote - i));
    const StringLiteral literal = string_literal(text, quote);
    const std::string_view raw = text.substr(quote, literal.end - quote);
    const std::string_view body = raw.substr(1, raw.size() - (literal.closed ? 2 : 1));
    i = literal.end;
    std::size_t k = i;
    while (k < text.size() && is_space(text[k])) ++k;
    if (k < text.size() && text[k] == ':') {
      // A member name; its value is masked when the name is a credential's.
      out.append(raw);
      if (!is_credential_key(decode_json_string(body))) continue;
      ++k;
      while (k < text.size() && is_space(text[k])) ++k;
      out.append(text.substr(i, k - i));
      const std::size_t end = value_end(text, k);
      if (end > k) {
        out.append(kMask);
        if (masked) masked->emplace_back(k, end);
      }
      i = end;
      continue;
    }
    // A string value: the JSON it may carry is masked too.
    bool debug_quoted = false;
    std::string content = decode_json_string(body, &debug_quoted);
    if (!may_mention_credential_key(content)) {
      out.append(raw);
      continue;
    }
    std::string inner;
    std::vector<std::pair<std::size_t, std::size_t>> inner_masked;
    mask_into(inner, content, &inner_masked);
    if (inner_masked.empty()) {
      out.append(raw);
      continue;
    }
    // Quoted again the way it was: a debug-quoted text keeps its escapes.
    std::string encoded = debug_quoted ? debug_string(inner) : json_string(inner);
    if (!literal.closed) encoded.pop_back();
    out.append(encoded);
    if (masked) masked->emplace_back(quote, literal.end);
  }
}

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// The longest prefix of at most `limit` bytes that does not end inside a UTF-8 sequence.
std::string_view cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  for (int k = 0; k < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80; ++k) --end;
  return text.substr(0, end);
}

std::string cut_with_length(std::string_view text, std::size_t limit, std::size_t whole_length) {
  std::string out(cut(text, limit));
  out += fmt::format("{} ({} bytes)", kEllipsis, whole_length);
  return out;
}

}  // namespace

std::string mask_credentials(std::string_view text) {
  std::string out;
  mask_into(out, text, nullptr);
  return out;
}

std::string bound_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return cut_with_length(text, limit, text.size());
}

std::string outside_text(std::string_view text, std::size_t limit) {
  // Masking a prefix is safe: a value cut short is masked as far as it goes.
  const bool long_text = text.size() > limit;
  std::string masked = mask_credentials(long_text ? text.substr(0, limit) : text);
  if (!long_text && masked.size() <= limit) return masked;
  return cut_with_length(masked, limit, text.size());
}

std::string json_reader_error_text(std::string_view input, std::size_t position, std::string_view token,
                                   std::string_view message) {
  const std::string quoted = fmt::format("last read: '{}'", token);
  const std::size_t at = message.rfind(quoted);
  if (at == std::string_view::npos) return bound_text(message);
  // The token ends where the reader stopped; its text is at most as long as
  // its bytes were (the reader spells control characters out), so this
  // range holds the whole token.
  const std::size_t end = std::min(position, input.size());
  const std::size_t start = end >= token.size() ? end - token.size() : 0;
  std::string ignored;
  std::vector<std::pair<std::size_t, std::size_t>> masked;
  mask_into(ignored, input.substr(0, end), &masked);
  const bool secret = std::any_of(masked.begin(), masked.end(),
                                  [&](const auto& range) { return range.first < end && range.second > start; });
  std::string out(message.substr(0, at));
  out += fmt::format("last read: '{}'", secret ? std::string("***") : outside_text(token));
  out += message.substr(at + quoted.size());
  return out;
}

}  // namespace corvane
