/*
 * Turns a frame payload into log text: valid UTF-8 goes through outside_text, and anything else
 * becomes only its byte length.
 */
#include "signaling_server_connection_internal.hpp"

#include <fmt/format.h>

namespace corvane::signaling_connection_detail {

std::string frame_log_text(std::string_view payload) {
  if (!is_valid_utf8(payload)) return fmt::format("Binary Data<length={}>", payload.size());
  return outside_text(payload);
}

}  // namespace corvane::signaling_connection_detail
