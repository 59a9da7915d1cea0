#include "corvane/signaling/signaling_requests.hpp"

#include <utility>

#include <fmt/format.h>

#include "corvane/runtime/text.hpp"

namespace corvane {
namespace {

// `{"apiVersion":"1.0","type":<kind>,"method":<method>,"sessionId":<id>`: the
// members every signaling data text opens with, in the order the servers expect.
std::string data_head(std::string_view kind, std::string_view method, std::string_view session_id) {
  std::string data = fmt::format(R"({{"apiVersion":"1.0","type":"{}","method":"{}","sessionId":)", kind, method);
  append_json_string(data, session_id);
  return data;
}

}  // namespace

SignalingServerMessage init_session_request(std::string correlation_id, std::string target_id,
                                            std::string_view session_id, bool audio) {
  std::string data = data_head("request", "initSession", session_id);
  data += R"(,"params":{"type":"live","videoReceive":{})";
  if (audio) data += R"(,"audioReceive":{"codec":"aac"})";
  data += "}}";
  return SignalingServerMessage{"initSession", std::move(correlation_id), std::move(target_id), std::move(data)};
}

SignalingServerMessage set_sdp_answer_request(std::string correlation_id, std::string target_id,
                                              std::string_view session_id, std::string_view sdp) {
  std::string data = data_head("request", "setSdpAnswer", session_id);
  data += R"(,"params":{"type":"answer","sdp":)";
  append_json_string(data, sdp);
  data += "}}";
  return create_signaling_message(std::move(correlation_id), std::move(target_id), std::move(data));
}

SignalingServerMessage add_ice_candidate_request(std::string correlation_id, std::string target_id,
                                                 std::string_view session_id, std::string_view candidate,
                                                 std::uint32_t sdp_m_line_index) {
  std::string data = data_head("request", "addIceCandidate", session_id);
  data += R"(,"params":{"candidate":)";
  append_json_string(data, candidate);
  data += fmt::format(R"(,"sdpMLineIndex":{}}}}})", sdp_m_line_index);
  return create_signaling_message(std::move(correlation_id), std::move(target_id), std::move(data));
}

SignalingServerMessage add_ice_candidate_response(std::string correlation_id, std::string target_id,
                                                  std::string_view session_id) {
  std::string data = data_head("response", "addIceCandidate", session_id);
  data += R"(,"data":{}})";
  return create_signaling_message(std::move(correlation_id), std::move(target_id), std::move(data));
}

}  // namespace corvane
