#pragma once

// What a streaming session is given besides the camera's offer: its ICE
// servers and the timings of its playback.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "corvane/streaming/http_response.hpp"

namespace corvane {

struct IceConfiguration {
  std::string stun_server;
  std::vector<std::string> turn_urls;  // credentials written in: never log them
};

// The timings and bounds of a playing session. The defaults are the
// program's; tests shorten them.
struct SessionPlaybackSettings {
  // An idle stream ends after this long without a sample.
  std::chrono::nanoseconds pull_timeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration keyframe_delay = std::chrono::seconds(4);
  std::chrono::steady_clock::duration stats_interval = std::chrono::seconds(15);
  // From PLAYING to a checked DTLS peer. A handshake that breaks on the
  // camera's side leaves ours waiting with no error of its own.
  std::chrono::steady_clock::duration dtls_handshake_timeout = std::chrono::seconds(10);
  // Body bytes queued for a client that does not read; past this the
  // session is torn down as if the client had gone.
  std::size_t max_queued_body_bytes = BodyLimits::queued_bytes;
  // The pull loop gathers muxed buffers for up to this long after the first
  // of a group left the muxer and hands them to the body at once: a stream
  // of small buffers then costs one wake-up of the writer and one TLS write
  // per hold, not one per buffer. A group ends early once it has its most
  // chunks (BodyLimits::group_chunks); it takes no more once it has
  // `body_hold_bytes`, and what it left goes without a hold. The margin
  // under 20 ms is for the hand-over and the write. The first group of a
  // session is never held. Zero: nothing is held.
  std::chrono::milliseconds body_hold{16};
  std::size_t body_hold_bytes = BodyLimits::group_bytes;
};

}  // namespace corvane
