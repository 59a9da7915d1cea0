#pragma once

// The records this program sends a signaling server, each with its "data"
// text written in one place: the initSession request (the envelope of its
// own type) and, in "signaling" envelopes for the camera, the SDP answer,
// our ICE candidates and the response to each of the camera's candidates.
// The readers of what comes back are in signaling_messages.hpp. The caller
// ties a record to its owner (wanted_while) before queueing it.

#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/signaling/signaling_server_message.hpp"

namespace corvane {

// Asks for a live session with `target_id` (video always, AAC audio when
// `audio` is set); the answer comes back under `correlation_id`.
SignalingServerMessage init_session_request(std::string correlation_id, std::string target_id,
                                            std::string_view session_id, bool audio);

// The answer to the camera's offer.
SignalingServerMessage set_sdp_answer_request(std::string correlation_id, std::string target_id,
                                              std::string_view session_id, std::string_view sdp);

// One of our ICE candidates.
SignalingServerMessage add_ice_candidate_request(std::string correlation_id, std::string target_id,
                                                 std::string_view session_id, std::string_view candidate,
                                                 std::uint32_t sdp_m_line_index);

// The empty response to one of the camera's candidates, under its correlation id.
SignalingServerMessage add_ice_candidate_response(std::string correlation_id, std::string target_id,
                                                  std::string_view session_id);

}  // namespace corvane
