#include "corvane/signaling/signaling_server_connection.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "signaling_server_connection_internal.hpp"

namespace corvane {
namespace {

constexpr std::array<std::string_view, 3> kMaskedMembers = {"accessToken", "username", "password"};
constexpr std::string_view kMask = "\"***\"";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Index one past the closing quote of the string that opens at `i`, or the
// end of the text when it is not closed.
std::size_t string_end(std::string_view text, std::size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The content of a JSON string literal (without its quotes), escapes decoded.
// Code points outside ASCII become '?': only ASCII names are compared.
std::string decode_string(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c != '\\' || i + 1 >= body.size()) {
      out += c;
      continue;
    }
    c = body[++i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        unsigned code = 0;
        bool ok = i + 4 < body.size();
        for (std::size_t k = 1; ok && k <= 4; ++k) {
          const int v = hex_value(body[i + k]);
          ok = v >= 0;
          code = code * 16 + static_cast<unsigned>(ok ? v : 0);
        }
        if (!ok) {
          out += '?';
          break;
        }
        i += 4;
        out += code < 0x80 ? static_cast<char>(code) : '?';
        break;
      }
      default: out += c; break;
    }
  }
  return out;
}

// Index one past the JSON value that starts at `i` (lenient: stops at the end of the text).
std::size_t value_end(std::string_view text, std::size_t i) {
  if (i >= text.size()) return i;
  const char c = text[i];
  if (c == '"') return string_end(text, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < text.size()) {
      const char d = text[i];
      if (d == '"') {
        i = string_end(text, i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && !is_space(text[i])) ++i;
  return i;
}

}  // namespace

std::string mask_credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out += text[i++];
      continue;
    }
    const std::size_t end = string_end(text, i);
    const bool closed = end - i >= 2 && text[end - 1] == '"';
    const std::string name = decode_string(text.substr(i + 1, end - i - (closed ? 2 : 1)));
    out.append(text.substr(i, end - i));
    i = end;
    std::size_t k = i;
    while (k < text.size() && is_space(text[k])) ++k;
    if (k >= text.size() || text[k] != ':') continue;
    bool masked = false;
    for (auto m : kMaskedMembers) masked = masked || name == m;
    if (!masked) continue;
    ++k;
    while (k < text.size() && is_space(text[k])) ++k;
    out.append(text.substr(i, k - i));
    const std::size_t value = value_end(text, k);
    if (value > k) out.append(kMask);
    i = value;
  }
  return out;
}

namespace signaling_connection_detail {

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<std::uint8_t>(bytes[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string frame_log_text(std::string_view payload) {
  if (!is_valid_utf8(payload)) return fmt::format("Binary Data<length={}>", payload.size());
  return mask_credentials(payload);
}

}  // namespace signaling_connection_detail
}  // namespace corvane
