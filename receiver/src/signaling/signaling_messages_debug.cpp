// Diagnostic renderings of the incoming signaling records. Credentials
// (access token, TURN user names and passwords) are left out on purpose, and
// generic values are masked like frames: these texts end up in log lines and
// error texts.

#include <optional>
#include <string>
#include <string_view>

#include "corvane/signaling/signaling_messages.hpp"

namespace corvane {

namespace {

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
      return "String(" + debug_string(mask_credentials(value.get_ref<const std::string&>())) + ")";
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
        out += is_credential_key(key) ? std::string("String(\"***\")") : debug_string(member);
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
         ", correlation_id: " + debug_optional(value.correlation_id) + ", data: " + debug_optional(value.data) + " }";
}

}  // namespace corvane
