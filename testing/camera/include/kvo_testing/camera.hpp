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
//   --audio-delay-ms=N      hold the audio RTP back for N ms after ICE connects
//   --no-audio-data         offer audio but never send it (a microphone that is off)
//   --video-pt=N            RTP payload number of the H.264 video (default 96)
//   --audio-pt=N            RTP payload number of the audio (default 127 AAC, 111 Opus)
//   --foreign-fingerprint   the offer's a=fingerprint lines name a random
//                           certificate instead of the camera's own
//   --passive-answer        read the answer's a=setup:active as passive: both
//                           ends act as DTLS clients and the handshake fails
//   --width=N --height=N --fps=N   test picture size and rate (default 320x240@15)
//   --slow-queue=N          queue the RTP until ICE connects, then send what
//                           was queued at N times real time (a camera on a
//                           busy host or a slow link; N >= 2)
//   --bitrate=N             video bitrate in kbit/s (default the encoder's, 2048)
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

#include "kvo_testing/child_process.hpp"

namespace kvo_testing {

struct CameraOptions {
  enum class Audio { None, Aac, Opus };
  Audio audio = Audio::None;
  bool data_channel = false;
  std::chrono::milliseconds video_delay{0};
  int video_payload = 96;
  int audio_payload = -1;  // -1: the codec's default (127 AAC, 111 Opus)
  bool foreign_fingerprint = false;
  bool passive_answer = false;
  int width = 320;
  int height = 240;
  int fps = 15;
  int bitrate_kbit = 0;  // 0: the encoder's default (2048 kbit/s)
  std::chrono::milliseconds audio_delay{0};
  bool no_audio_data = false;
  int slow_queue = 0;  // 0: what webrtcbin queued goes out in one burst
};

struct CameraMessage {
  enum class Kind { Offer, Candidate, IceConnectionState, Error };
  Kind kind;
  std::string text;                    // the offer SDP, the candidate, the state nick or the error text
  std::uint32_t sdp_m_line_index = 0;  // Candidate only
};

// One line of the camera protocol above, from either camera: std::nullopt
// for anything that is not one of its messages (a candidate without an
// unsigned "sdpMLineIndex" included).
std::optional<CameraMessage> parse_camera_message(const std::string& line);

// What a camera has sent and the test has not taken yet, shared by the
// camera's reader thread and the test.
class CameraMessages {
 public:
  void push(CameraMessage message);
  // No message comes any more: waits end at once.
  void end();
  bool ended() const;
  // The next message in arrival order; std::nullopt on time-out or once ended and empty.
  std::optional<CameraMessage> next(std::chrono::milliseconds timeout);
  // The first queued or arriving message of `kind`; the others stay queued.
  std::optional<CameraMessage> wait_for(CameraMessage::Kind kind, std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<CameraMessage> messages_;
  bool ended_ = false;
};

// A camera as the tests drive it: its offer, candidates and ICE states come
// out as messages; the answer and remote candidates go in.
class CameraPeer {
 public:
  virtual ~CameraPeer() = default;
  // The next message in arrival order; std::nullopt on time-out or when the
  // camera's output ended.
  virtual std::optional<CameraMessage> next_message(std::chrono::milliseconds timeout) = 0;
  // The first queued or arriving message of `kind`; messages of other kinds
  // stay queued for next_message.
  virtual std::optional<CameraMessage> wait_for(CameraMessage::Kind kind, std::chrono::milliseconds timeout) = 0;
  // False when the camera can no longer be reached.
  virtual bool send_answer(const std::string& sdp) = 0;
  virtual bool send_candidate(const std::string& candidate, std::uint32_t sdp_m_line_index) = 0;
  // Ends the camera and reaps its processes. Idempotent.
  virtual void stop() = 0;
};

class SimulatedCamera : public CameraPeer {
 public:
  // Starts the child process. Throws std::runtime_error when it cannot.
  // The executable is the one built with this library, or $KVO_TEST_CAMERA.
  // The child is killed when the starting thread ends before stop().
  static std::unique_ptr<SimulatedCamera> start(const CameraOptions& options = {});

  ~SimulatedCamera() override;  // stop()
  SimulatedCamera(const SimulatedCamera&) = delete;
  SimulatedCamera& operator=(const SimulatedCamera&) = delete;

  std::optional<CameraMessage> next_message(std::chrono::milliseconds timeout) override;
  std::optional<CameraMessage> wait_for(CameraMessage::Kind kind, std::chrono::milliseconds timeout) override;

  // False when the child's input is closed.
  bool send_answer(const std::string& sdp) override;
  bool send_candidate(const std::string& candidate, std::uint32_t sdp_m_line_index) override;

  // Asks the child to stop, waits up to 10 s, then kills it; reaps it. Idempotent.
  void stop() override;

  pid_t pid() const { return child_.pid(); }

 private:
  SimulatedCamera() = default;
  bool send_line(const std::string& line);
  void read_loop();

  ChildProcess child_;
  int to_child_ = -1;
  int from_child_ = -1;
  std::thread reader_;
  std::mutex write_mutex_;
  CameraMessages messages_;
};

}  // namespace kvo_testing
