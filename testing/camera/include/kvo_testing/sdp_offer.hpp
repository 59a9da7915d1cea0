#pragma once

// A camera's SDP offer as webrtcbin writes it, for tests that answer an offer
// without a camera behind it: H.264 video (payload 96, "video0") and,
// when `audio` is the audio section's rtpmap value ("127 MPEG4-GENERIC/44100/1"),
// an audio section bundled with it ("audio1"). It names no header extension
// and nothing answers it.

#include <string>

namespace kvo_testing {

std::string sdp_offer(const std::string& audio = "");

}  // namespace kvo_testing
