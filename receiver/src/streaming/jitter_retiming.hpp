#pragma once

// Timestamps for the first seconds of a jitter buffer's output.
//
// A camera blocks its media until DTLS is up and then sends everything it
// queued meanwhile in one burst (seen: 0.5 to 1.3 s of media within 73 ms).
// rtpjitterbuffer in mode slave maps that burst onto a clock skew and clamps
// the timestamps that would go backwards to the one before: dozens of AAC
// packets then share one timestamp, and H.264 frames whose timestamps repeat
// lose them in h264parse and are dropped by matroskamux, so the picture is
// broken until the next key frame. Its `latency` does not change that, and
// buffer modes synced or none add the burst to the latency.
//
// So each jitter buffer's output is stamped by us until its own timestamps
// agree with ours: the packet's RTP time since the stream's first packet plus
// the lowest (arrival - RTP time) offset of every packet that has reached the
// jitter buffer so far. That lowest offset comes from packets that were sent
// live, so the burst is spread back over the time it was captured in, and
// what would map before running time zero (captured before the session
// played) is dropped. Buffers leave the jitter buffer when they did before,
// and the latency stays what it was; only a queue that takes the camera
// longer than the jitter buffer's latency to send holds the first buffer
// out until it has come (for a few seconds at most), since the lowest offset
// is not known before.

#include <string>

#include <gst/gst.h>

namespace corvane::streaming_session_detail {

// Watches `jitter_buffer`'s input and stamps its output as above; the
// pads' probes own what they need and go with the element.
void retime_jitter_buffer(const std::string& session_id, GstElement* jitter_buffer);

}  // namespace corvane::streaming_session_detail
