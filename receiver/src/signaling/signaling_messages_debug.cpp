// Diagnostic renderings of the incoming signaling records. Credentials
// (access token, TURN user names and passwords) are left out on purpose:
// these texts end up in log lines and error texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/signaling/signaling_messages.hpp"

namespace corvane {

namespace {

// Decodes one UTF-8 sequence at `i`; nullopt for an ill-formed one.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  std::size_t len;
  char32_t cp;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
    cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    cp = b0 & 0x0f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3f);
  }
  // Overlong forms, surrogates and values past U+10FFFF are ill-formed.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff)) {
    return std::nullopt;
  }
  i += len;
  return cp;
}

// Controls and the invisible format characters (zero-width, bidirectional
// overrides, separators) that could disguise what a log line says.
bool is_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
  if (c == 0xad || c == 0x61c || c == 0x180e || c == 0xfeff) return false;
  if ((c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f)) return false;
  if ((c >= 0xfff9 && c <= 0xfffb) || c == 0xfffe || c == 0xffff) return false;
  if (c == 0xe0001 || (c >= 0xe0020 && c <= 0xe007f)) return false;
  return true;
}

template <class T>
std::string debug_list(const std::vector<T>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_string(items[i]);
  }
  out += ']';
  return out;
}

template <class T>
std::string debug_optional(const std::optional<T>& value) {
  return value ? "Some(" + debug_string(*value) + ")" : "None";
}

}  // namespace

std::string debug_string(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    auto cp = decode_utf8(text, i);
    if (!cp) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (*cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (is_printable(*cp)) {
          out.append(text.substr(start, i - start));
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*cp));
        }
    }
  }
  out += '"';
  return out;
}

std::string debug_string(const std::optional<std::string>& text) { return debug_optional(text); }

std::string debug_string(const std::vector<std::string>& texts) { return debug_list(texts); }

std::string debug_string(const nlohmann::json& value) {
  using V = nlohmann::json::value_t;
  switch (value.type()) {
    case V::null:
      return "Null";
    case V::boolean:
      return value.get<bool>() ? "Bool(true)" : "Bool(false)";
    case V::number_integer:
    case V::number_unsigned:
    case V::number_float:
      return "Number(" + value.dump() + ")";
    case V::string:
      return "String(" + debug_string(value.get_ref<const std::string&>()) + ")";
    case V::array: {
      std::string out = "Array [";
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        out += debug_string(element);
      }
      out += ']';
      return out;
    }
    case V::object: {
      std::string out = "Object {";
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out += ", ";
        first = false;
        out += debug_string(std::string_view(key));
        out += ": ";
        out += debug_string(member);
      }
      out += '}';
      return out;
    }
    case V::binary:
      return "Binary";
    case V::discarded:
      break;
  }
  return "Discarded";
}

std::string debug_string(const StunServer& value) { return "StunServer { urls: " + debug_list(value.urls) + " }"; }

std::string debug_string(const TurnServer& value) { return "TurnServer { urls: " + debug_list(value.urls) + " }"; }

std::string debug_string(const InitSessionRequestParams& value) {
  return "InitSessionRequestParams { type: " + debug_string(value.type) +
         ", video_receive: " + debug_optional(value.video_receive) +
         ", audio_receive: " + debug_optional(value.audio_receive) + " }";
}

std::string debug_string(const InitSessionRequestData& value) {
  return "InitSessionRequestData { api_version: " + debug_string(value.api_version) +
         ", session_id: " + debug_string(value.session_id) + ", method: " + debug_string(value.method) +
         ", params: " + debug_string(value.params) + ", type: " + debug_optional(value.type) + " }";
}

std::string debug_string(const InitSessionResponseSignalingMessage& value) {
  return "InitSessionResponseSignalingMessage { type: " + debug_string(value.type) +
         ", target_id: " + debug_string(value.target_id) + ", stun_servers: " + debug_list(value.stun_servers) +
         ", turn_servers: " + debug_list(value.turn_servers) +
         ", correlation_id: " + debug_optional(value.correlation_id) + ", data: " + debug_optional(value.data) + " }";
}

std::string debug_string(const SignalTargetToClientSignalingMessage& value) {
  return "SignalTargetToClientSignalingMessage { type: " + debug_string(value.type) +
         ", correlation_id: " + debug_optional(value.correlation_id) + ", data: " + debug_optional(value.data) +
         " }";
}

}  // namespace corvane
