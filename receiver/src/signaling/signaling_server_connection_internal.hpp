#pragma once

// Pieces shared by the files of the signaling_server_connection module.

#include <string>
#include <string_view>

#include "corvane/runtime/text.hpp"

namespace corvane::signaling_connection_detail {

inline constexpr std::string_view kTarget = "corvane::signaling_server_connection";

// How a frame appears in the log: its text with credentials masked and at
// most 4 KiB of it (outside_text), or "Binary Data<length=N>" when the
// payload is not UTF-8.
std::string frame_log_text(std::string_view payload);

}  // namespace corvane::signaling_connection_detail
