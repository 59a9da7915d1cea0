#pragma once

// Pieces shared by the files of the signaling_server_connection module.

#include <string>
#include <string_view>

namespace corvane::signaling_connection_detail {

inline constexpr std::string_view kTarget = "corvane::signaling_server_connection";

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// How a frame appears in the log: its text with credentials masked, or
// "Binary Data<length=N>" when the payload is not UTF-8.
std::string frame_log_text(std::string_view payload);

}  // namespace corvane::signaling_connection_detail
