#pragma once

// Headless Chromium as a camera: a second, independent WebRTC implementation
// for the media tests. The browser (Debian's `chromium`, or $KVO_CHROMIUM)
// runs as a child in a process group of its own with a fresh profile, its
// fake camera and microphone, and is driven over its DevTools pipe (JSON
// messages separated by NUL on the child's fds 3 and 4).
//
// The page calls getUserMedia for video and audio, adds both tracks send-only
// to an RTCPeerConnection (bundle-policy max-bundle), puts H.264 first with
// setCodecPreferences and offers; the offer goes out unchanged. The page
// reports through a DevTools binding: {"offer":...}, {"candidate":...,
// "sdpMLineIndex":N} and {"iceConnectionState":...} become CameraMessages.
// Run it inside scripts/in-netns: Chromium then gathers 127.0.0.2 only.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kvo_testing/camera.hpp"
#include "kvo_testing/child_process.hpp"

namespace kvo_testing {

class ChromiumCamera : public CameraPeer {
 public:
  // Starts the browser and the page's offer. Throws std::runtime_error
  // (with the browser's last words) when a step fails.
  static std::unique_ptr<ChromiumCamera> start();

  ~ChromiumCamera() override;  // stop()
  ChromiumCamera(const ChromiumCamera&) = delete;
  ChromiumCamera& operator=(const ChromiumCamera&) = delete;

  std::optional<CameraMessage> next_message(std::chrono::milliseconds timeout) override;
  std::optional<CameraMessage> wait_for(CameraMessage::Kind kind, std::chrono::milliseconds timeout) override;
  bool send_answer(const std::string& sdp) override;
  bool send_candidate(const std::string& candidate, std::uint32_t sdp_m_line_index) override;
  // Closes the browser, waits up to 10 s, then kills its process group.
  void stop() override;

  // Runs JavaScript in the page; the result's JSON text, or nullopt on an
  // exception or time-out.
  std::optional<std::string> evaluate(const std::string& expression, std::chrono::milliseconds timeout);

 private:
  ChromiumCamera() = default;
  void launch();
  void read_loop();
  // Sends one DevTools command (to the page's session unless `browser`) and
  // waits for its reply's JSON text.
  std::optional<std::string> command(const std::string& method, const std::string& params_json,
                                     std::chrono::milliseconds timeout, bool browser = false);
  void on_message(const std::string& text);

  std::filesystem::path dir_;
  ChildProcess browser_;
  int to_browser_ = -1;
  int from_browser_ = -1;
  std::thread reader_;
  std::string page_session_;
  std::mutex write_mutex_;
  CameraMessages messages_;
  // DevTools replies by command id, under mutex_.
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<std::int64_t, std::string> replies_;
  std::int64_t next_id_ = 0;
  bool ended_ = false;
  bool stopped_ = false;
};

}  // namespace kvo_testing
