#pragma once

// A simulated body-worn camera for media tests: the executable
// `kvo-test-camera` runs a webrtcbin offerer (bundle-policy max-bundle) fed by
//   videotestsrc is-live ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30
//     ! video/x-h264,profile=constrained-baseline
//     ! rtph264pay config-interval=-1 pt=96 aggregate-mode=zero-latency
// and optionally audio (audiotestsrc ! avenc_aac ! rtpmp4gpay pt=127, or
// audiotestsrc ! opusenc ! rtpopuspay pt=111) and a data channel created in
// READY before the offer. It runs as a process of its own (two webrtcbins in
// one process crash when the offer has a data channel); SimulatedCamera
// starts it as a child and talks to it.
//
// Line protocol: one compact JSON object per line, UTF-8, "\n" terminated.
//   camera -> test (child's stdout):
//     {"offer":"<sdp>"}                                the offer, once, after its local description is set
//     {"candidate":"<candidate>","sdpMLineIndex":N}    each local ICE candidate
//     {"iceConnectionState":"<state>"}                 each change of webrtcbin's ice-connection-state
//                                                      (GStreamer's nick: new, checking, connected, ...)
//     {"error":"<text>"}                               a fatal problem; the camera exits after it
//   test -> camera (child's stdin):
//     {"answer":"<sdp>"}                               the remote description
//     {"candidate":"<candidate>","sdpMLineIndex":N}    a remote ICE candidate
//     {"stop":true}  or end of input                   set the pipeline to NULL and exit 0
// Anything else is ignored by both sides. The child's standard error is the
// test's (GStreamer warnings show up in the test log).
//
// Command line of kvo-test-camera:
//   --audio=none|aac|opus   (default none)
//   --data-channel          create a data channel before the offer
//   --video-delay-ms=N      hold the video RTP back for N ms after ICE connects
//                           (the receiver then sees the audio pad first)
// Run the test (and so the camera) inside scripts/in-netns.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kvo_testing {

struct CameraOptions {
  enum class Audio { None, Aac, Opus };
  Audio audio = Audio::None;
  bool data_channel = false;
  std::chrono::milliseconds video_delay{0};
};

struct CameraMessage {
  enum class Kind { Offer, Candidate, IceConnectionState, Error };
  Kind kind;
  std::string text;  // the offer SDP, the candidate, the state nick or the error text
  std::uint32_t sdp_m_line_index = 0;  // Candidate only
};

class SimulatedCamera {
 public:
  // Starts the child process. Throws std::runtime_error when it cannot.
  // The executable is the one built with this library, or $KVO_TEST_CAMERA.
  static std::unique_ptr<SimulatedCamera> start(const CameraOptions& options = {});

  ~SimulatedCamera();  // stop()
  SimulatedCamera(const SimulatedCamera&) = delete;
  SimulatedCamera& operator=(const SimulatedCamera&) = delete;

  // The next message in arrival order; std::nullopt on time-out or when the
  // child's output ended.
  std::optional<CameraMessage> next_message(std::chrono::milliseconds timeout);
  // The first queued or arriving message of `kind`; messages of other kinds
  // stay queued for next_message.
  std::optional<CameraMessage> wait_for(CameraMessage::Kind kind, std::chrono::milliseconds timeout);

  // False when the child's input is closed.
  bool send_answer(const std::string& sdp);
  bool send_candidate(const std::string& candidate, std::uint32_t sdp_m_line_index);

  // Asks the child to stop, waits up to 10 s, then kills it; reaps it. Idempotent.
  void stop();

  pid_t pid() const { return pid_; }

 private:
  SimulatedCamera() = default;
  bool send_line(const std::string& line);
  void read_loop();

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::thread reader_;
  std::mutex write_mutex_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<CameraMessage> messages_;
  bool ended_ = false;
};

}  // namespace kvo_testing
