#include "corvane/signaling/signaling_messages.hpp"

#include "signaling_messages_reading.hpp"

namespace corvane {

namespace jr = json_reading;
using jr::assign;
using jr::Field;
using jr::Value;

// Field tables: declaration order is the array form's element order and the
// order in which missing required keys are reported.

template <>
Result<StunServer> read_record<StunServer>(Value value) {
  using R = StunServer;
  static constexpr std::array<Field<R>, 1> fields{{
      {"urls", true, assign<R, &R::urls, jr::read_text_list>},
  }};
  return jr::read_struct(std::move(value), "StunServer", fields);
}

template <>
Result<TurnServer> read_record<TurnServer>(Value value) {
  using R = TurnServer;
  static constexpr std::array<Field<R>, 3> fields{{
      {"urls", true, assign<R, &R::urls, jr::read_text_list>},
      {"username", true, assign<R, &R::username, jr::read_text>},
      {"password", true, assign<R, &R::password, jr::read_text>},
  }};
  return jr::read_struct(std::move(value), "TurnServer", fields);
}

template <>
Result<InitSessionRequestParams> read_record<InitSessionRequestParams>(Value value) {
  using R = InitSessionRequestParams;
  static constexpr std::array<Field<R>, 3> fields{{
      {"type", true, assign<R, &R::type, jr::read_text>},
      {"videoReceive", false, assign<R, &R::video_receive, jr::read_optional_json>},
      {"audioReceive", false, assign<R, &R::audio_receive, jr::read_optional_json>},
  }};
  return jr::read_struct(std::move(value), "InitSessionRequestParams", fields);
}

template <>
Result<InitSessionRequestData> read_record<InitSessionRequestData>(Value value) {
  using R = InitSessionRequestData;
  static constexpr std::array<Field<R>, 5> fields{{
      {"apiVersion", true, assign<R, &R::api_version, jr::read_text>},
      {"sessionId", true, assign<R, &R::session_id, jr::read_text>},
      {"method", true, assign<R, &R::method, jr::read_text>},
      {"params", true, assign<R, &R::params, read_record<InitSessionRequestParams>>},
      {"type", false, assign<R, &R::type, jr::read_optional_text>},
  }};
  return jr::read_struct(std::move(value), "InitSessionRequestData", fields);
}

namespace {

Result<std::vector<StunServer>> read_stun_servers(Value&& value) {
  return jr::read_list<StunServer>(std::move(value), read_record<StunServer>);
}

Result<std::vector<TurnServer>> read_turn_servers(Value&& value) {
  return jr::read_list<TurnServer>(std::move(value), read_record<TurnServer>);
}

}  // namespace

template <>
Result<InitSessionResponseSignalingMessage> read_record<InitSessionResponseSignalingMessage>(Value value) {
  using R = InitSessionResponseSignalingMessage;
  static constexpr std::array<Field<R>, 7> fields{{
      {"type", true, assign<R, &R::type, jr::read_text>},
      {"targetId", true, assign<R, &R::target_id, jr::read_text>},
      {"accessToken", false, assign<R, &R::access_token, jr::read_optional_text>},
      {"stunServers", true, assign<R, &R::stun_servers, read_stun_servers>},
      {"turnServers", true, assign<R, &R::turn_servers, read_turn_servers>},
      {"correlationId", false, assign<R, &R::correlation_id, jr::read_optional_text>},
      {"data", false,
       assign<R, &R::data, jr::read_optional<InitSessionRequestData, read_record<InitSessionRequestData>>>},
  }};
  return jr::read_struct(std::move(value), "InitSessionResponseSignalingMessage", fields);
}

template <>
Result<ErrorSignalingMessage> read_record<ErrorSignalingMessage>(Value value) {
  using R = ErrorSignalingMessage;
  static constexpr std::array<Field<R>, 5> fields{{
      {"type", true, assign<R, &R::type, jr::read_text>},
      {"reason", true, assign<R, &R::reason, jr::read_text>},
      {"code", true, assign<R, &R::code, jr::read_text>},
      {"targetId", false, assign<R, &R::target_id, jr::read_optional_text>},
      {"correlationId", false, assign<R, &R::correlation_id, jr::read_optional_text>},
  }};
  return jr::read_struct(std::move(value), "ErrorSignalingMessage", fields);
}

template <>
Result<SignalTargetToClientSignalingMessage> read_record<SignalTargetToClientSignalingMessage>(Value value) {
  using R = SignalTargetToClientSignalingMessage;
  static constexpr std::array<Field<R>, 3> fields{{
      {"type", true, assign<R, &R::type, jr::read_text>},
      {"correlationId", false, assign<R, &R::correlation_id, jr::read_optional_text>},
      {"data", false, assign<R, &R::data, jr::read_optional_json>},
  }};
  return jr::read_struct(std::move(value), "SignalTargetToClientSignalingMessage", fields);
}

template <>
Result<SetSdpOfferRequestParams> read_record<SetSdpOfferRequestParams>(Value value) {
  using R = SetSdpOfferRequestParams;
  static constexpr std::array<Field<R>, 2> fields{{
      {"type", true, assign<R, &R::type, jr::read_text>},
      {"sdp", true, assign<R, &R::sdp, jr::read_text>},
  }};
  return jr::read_struct(std::move(value), "SetSdpOfferRequestParams", fields);
}

template <>
Result<SetSdpOfferRequestData> read_record<SetSdpOfferRequestData>(Value value) {
  using R = SetSdpOfferRequestData;
  static constexpr std::array<Field<R>, 5> fields{{
      {"apiVersion", true, assign<R, &R::api_version, jr::read_text>},
      {"type", false, assign<R, &R::type, jr::read_optional_text>},
      {"method", true, assign<R, &R::method, jr::read_text>},
      {"sessionId", true, assign<R, &R::session_id, jr::read_text>},
      {"params", true, assign<R, &R::params, read_record<SetSdpOfferRequestParams>>},
  }};
  return jr::read_struct(std::move(value), "SetSdpOfferRequestData", fields);
}

template <>
Result<AddIceCandidateRequestParams> read_record<AddIceCandidateRequestParams>(Value value) {
  using R = AddIceCandidateRequestParams;
  static constexpr std::array<Field<R>, 2> fields{{
      {"candidate", true, assign<R, &R::candidate, jr::read_text>},
      {"sdpMLineIndex", true, assign<R, &R::sdp_m_line_index, jr::read_u32>},
  }};
  return jr::read_struct(std::move(value), "AddIceCandidateRequestParams", fields);
}

template <>
Result<AddIceCandidateRequestData> read_record<AddIceCandidateRequestData>(Value value) {
  using R = AddIceCandidateRequestData;
  static constexpr std::array<Field<R>, 5> fields{{
      {"apiVersion", true, assign<R, &R::api_version, jr::read_text>},
      {"type", false, assign<R, &R::type, jr::read_optional_text>},
      {"method", true, assign<R, &R::method, jr::read_text>},
      {"sessionId", true, assign<R, &R::session_id, jr::read_text>},
      {"params", true, assign<R, &R::params, read_record<AddIceCandidateRequestParams>>},
  }};
  return jr::read_struct(std::move(value), "AddIceCandidateRequestData", fields);
}

template <>
Result<SetSdpAnswerResponseData> read_record<SetSdpAnswerResponseData>(Value value) {
  using R = SetSdpAnswerResponseData;
  static constexpr std::array<Field<R>, 5> fields{{
      {"apiVersion", true, assign<R, &R::api_version, jr::read_text>},
      {"type", false, assign<R, &R::type, jr::read_optional_text>},
      {"method", true, assign<R, &R::method, jr::read_text>},
      {"sessionId", true, assign<R, &R::session_id, jr::read_text>},
      {"data", true, assign<R, &R::data, jr::read_json>},
  }};
  return jr::read_struct(std::move(value), "SetSdpAnswerResponseData", fields);
}

Result<InitSessionResponseSignalingMessage> read_init_session_response_signaling_message(Value value) {
  return read_record<InitSessionResponseSignalingMessage>(std::move(value));
}
Result<ErrorSignalingMessage> read_error_signaling_message(Value value) {
  return read_record<ErrorSignalingMessage>(std::move(value));
}
Result<SignalTargetToClientSignalingMessage> read_signal_target_to_client_signaling_message(Value value) {
  return read_record<SignalTargetToClientSignalingMessage>(std::move(value));
}
Result<SetSdpOfferRequestData> read_set_sdp_offer_request_data(Value value) {
  return read_record<SetSdpOfferRequestData>(std::move(value));
}
Result<AddIceCandidateRequestData> read_add_ice_candidate_request_data(Value value) {
  return read_record<AddIceCandidateRequestData>(std::move(value));
}
Result<SetSdpAnswerResponseData> read_set_sdp_answer_response_data(Value value) {
  return read_record<SetSdpAnswerResponseData>(std::move(value));
}
Result<StunServer> read_stun_server(Value value) { return read_record<StunServer>(std::move(value)); }
Result<TurnServer> read_turn_server(Value value) { return read_record<TurnServer>(std::move(value)); }
Result<InitSessionRequestData> read_init_session_request_data(Value value) {
  return read_record<InitSessionRequestData>(std::move(value));
}
Result<InitSessionRequestParams> read_init_session_request_params(Value value) {
  return read_record<InitSessionRequestParams>(std::move(value));
}
Result<SetSdpOfferRequestParams> read_set_sdp_offer_request_params(Value value) {
  return read_record<SetSdpOfferRequestParams>(std::move(value));
}
Result<AddIceCandidateRequestParams> read_add_ice_candidate_request_params(Value value) {
  return read_record<AddIceCandidateRequestParams>(std::move(value));
}

}  // namespace corvane
