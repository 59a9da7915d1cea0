#pragma once

// Incoming signaling messages: the typed records read from a generic JSON
// value, their readers, and the diagnostic renderings used in log lines and
// error texts.
//
// A record is read from an object (wire keys visited in ascending byte order,
// unknown keys skipped unread, the first bad value wins, then the first
// missing required field in declaration order) or from an array (field values
// by position in declaration order). Readers take the value by value (it is
// consumed) and never throw for outside input.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/runtime/error.hpp"
#include "corvane/runtime/text.hpp"

namespace corvane {

struct StunServer {
  std::vector<std::string> urls;

  friend bool operator==(const StunServer&, const StunServer&) = default;
};

struct TurnServer {
  std::vector<std::string> urls;
  std::string username;  // never rendered
  std::string password;  // never rendered

  friend bool operator==(const TurnServer&, const TurnServer&) = default;
};

struct InitSessionRequestParams {
  std::string type;
  std::optional<nlohmann::json> video_receive;
  std::optional<nlohmann::json> audio_receive;

  friend bool operator==(const InitSessionRequestParams&, const InitSessionRequestParams&) = default;
};

struct InitSessionRequestData {
  std::string api_version;
  std::string session_id;
  std::string method;
  InitSessionRequestParams params;
  std::optional<std::string> type;

  friend bool operator==(const InitSessionRequestData&, const InitSessionRequestData&) = default;
};

// The envelope whose "type" is "initSession": the answer to our initSession request.
struct InitSessionResponseSignalingMessage {
  std::string type;
  std::string target_id;
  std::optional<std::string> access_token;  // never rendered
  std::vector<StunServer> stun_servers;
  std::vector<TurnServer> turn_servers;
  std::optional<std::string> correlation_id;
  std::optional<InitSessionRequestData> data;

  friend bool operator==(const InitSessionResponseSignalingMessage&,
                         const InitSessionResponseSignalingMessage&) = default;
};

// The envelope whose "type" is "error".
struct ErrorSignalingMessage {
  std::string type;
  std::string reason;
  std::string code;
  std::optional<std::string> target_id;
  std::optional<std::string> correlation_id;

  friend bool operator==(const ErrorSignalingMessage&, const ErrorSignalingMessage&) = default;
};

// The envelope whose "type" is "signaling": a camera's message relayed by the server.
struct SignalTargetToClientSignalingMessage {
  std::string type;
  std::optional<std::string> correlation_id;
  std::optional<nlohmann::json> data;

  friend bool operator==(const SignalTargetToClientSignalingMessage&,
                         const SignalTargetToClientSignalingMessage&) = default;
};

struct SetSdpOfferRequestParams {
  std::string type;
  std::string sdp;

  friend bool operator==(const SetSdpOfferRequestParams&, const SetSdpOfferRequestParams&) = default;
};

struct SetSdpOfferRequestData {
  std::string api_version;
  std::optional<std::string> type;
  std::string method;
  std::string session_id;
  SetSdpOfferRequestParams params;

  friend bool operator==(const SetSdpOfferRequestData&, const SetSdpOfferRequestData&) = default;
};

struct AddIceCandidateRequestParams {
  std::string candidate;
  std::uint32_t sdp_m_line_index = 0;

  friend bool operator==(const AddIceCandidateRequestParams&, const AddIceCandidateRequestParams&) = default;
};

struct AddIceCandidateRequestData {
  std::string api_version;
  std::optional<std::string> type;
  std::string method;
  std::string session_id;
  AddIceCandidateRequestParams params;

  friend bool operator==(const AddIceCandidateRequestData&, const AddIceCandidateRequestData&) = default;
};

struct SetSdpAnswerResponseData {
  std::string api_version;
  std::optional<std::string> type;
  std::string method;
  std::string session_id;
  nlohmann::json data;  // required; a null value counts as present

  friend bool operator==(const SetSdpAnswerResponseData&, const SetSdpAnswerResponseData&) = default;
};

// ---------------------------------------------------------------------------
// Reading.

// Parses one JSON text into the generic value the readers work on (objects
// keep the last of duplicate keys). Fails with the JSON reader's message;
// also refuses nesting deeper than `max_json_depth` and numbers too large
// for a double, so that later copies, renderings and dumps stay bounded.
inline constexpr std::size_t max_json_depth = 128;
Result<nlohmann::json> parse_json_text(std::string_view text);

// One reader per record; defined for exactly the twelve record types above.
template <class R>
Result<R> read_record(nlohmann::json value);
template <>
Result<StunServer> read_record<StunServer>(nlohmann::json value);
template <>
Result<TurnServer> read_record<TurnServer>(nlohmann::json value);
template <>
Result<InitSessionRequestParams> read_record<InitSessionRequestParams>(nlohmann::json value);
template <>
Result<InitSessionRequestData> read_record<InitSessionRequestData>(nlohmann::json value);
template <>
Result<InitSessionResponseSignalingMessage> read_record<InitSessionResponseSignalingMessage>(nlohmann::json value);
template <>
Result<ErrorSignalingMessage> read_record<ErrorSignalingMessage>(nlohmann::json value);
template <>
Result<SignalTargetToClientSignalingMessage> read_record<SignalTargetToClientSignalingMessage>(nlohmann::json value);
template <>
Result<SetSdpOfferRequestParams> read_record<SetSdpOfferRequestParams>(nlohmann::json value);
template <>
Result<SetSdpOfferRequestData> read_record<SetSdpOfferRequestData>(nlohmann::json value);
template <>
Result<AddIceCandidateRequestParams> read_record<AddIceCandidateRequestParams>(nlohmann::json value);
template <>
Result<AddIceCandidateRequestData> read_record<AddIceCandidateRequestData>(nlohmann::json value);
template <>
Result<SetSdpAnswerResponseData> read_record<SetSdpAnswerResponseData>(nlohmann::json value);

// The envelope records.
Result<InitSessionResponseSignalingMessage> read_init_session_response_signaling_message(nlohmann::json value);
Result<ErrorSignalingMessage> read_error_signaling_message(nlohmann::json value);
Result<SignalTargetToClientSignalingMessage> read_signal_target_to_client_signaling_message(nlohmann::json value);

// The records inside a "signaling" envelope's data.
Result<SetSdpOfferRequestData> read_set_sdp_offer_request_data(nlohmann::json value);
Result<AddIceCandidateRequestData> read_add_ice_candidate_request_data(nlohmann::json value);
Result<SetSdpAnswerResponseData> read_set_sdp_answer_response_data(nlohmann::json value);

// The nested records, normally read only as fields of the ones above.
Result<StunServer> read_stun_server(nlohmann::json value);
Result<TurnServer> read_turn_server(nlohmann::json value);
Result<InitSessionRequestData> read_init_session_request_data(nlohmann::json value);
Result<InitSessionRequestParams> read_init_session_request_params(nlohmann::json value);
Result<SetSdpOfferRequestParams> read_set_sdp_offer_request_params(nlohmann::json value);
Result<AddIceCandidateRequestParams> read_add_ice_candidate_request_params(nlohmann::json value);

// ---------------------------------------------------------------------------
// Diagnostic renderings (the `{:?}` forms of log lines and error texts).
// None of them shows an access token, a TURN user name or a TURN password.

// Texts: debug_string(std::string_view) of corvane/runtime/text.hpp.
// "None" or "Some(<text>)".
std::string debug_string(const std::optional<std::string>& text);
// "[<text>, <text>]".
std::string debug_string(const std::vector<std::string>& texts);
// Null, Bool(true), Number(1.5), String("x"), Array [...], Object {"k": ...}.
// Credentials masked: members named by `credential_keys` show String("***"),
// strings are masked with mask_credentials.
std::string debug_string(const nlohmann::json& value);

std::string debug_string(const StunServer& value);
std::string debug_string(const TurnServer& value);
std::string debug_string(const InitSessionRequestParams& value);
std::string debug_string(const InitSessionRequestData& value);
std::string debug_string(const InitSessionResponseSignalingMessage& value);
std::string debug_string(const SignalTargetToClientSignalingMessage& value);

}  // namespace corvane
