/*
 * Runs the test camera executable as a child process and speaks its line protocol from the test
 * side. start turns CameraOptions into command-line flags and joins the child's stdin and stdout
 * to two socket pairs; a reader thread splits the child's output into lines, parses each with
 * parse_camera_message and pushes the results into a CameraMessages queue. Tests take messages in
 * order or by kind with a timeout and write answers and candidates back as single JSON lines.
 * stop, also run by the destructor, shuts the child down and ends the queue so waiters and the
 * reader return.
 */
#include "kvo_testing/camera.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kvo_testing {

namespace {

std::string camera_executable() {
  // A non-empty KVO_TEST_CAMERA overrides the path fixed at build time.
  if (const char* path = std::getenv("KVO_TEST_CAMERA"); path && *path) return path;
  return KVO_TEST_CAMERA_PATH;
}

}  // namespace

std::optional<CameraMessage> parse_camera_message(const std::string& line) {
  auto json = nlohmann::json::parse(line, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // Keys are tried in a fixed order and the first one holding a string decides the kind; a line
  // with none of them, or one that is not an object, gives nullopt.
  if (auto sdp = text("offer")) return CameraMessage{CameraMessage::Kind::Offer, *sdp};
  if (auto candidate = text("candidate")) {
    auto index = json.find("sdpMLineIndex");
    // A candidate without an unsigned sdpMLineIndex drops the whole line rather than falling
    // through to the other keys.
    if (index == json.end() || !index->is_number_unsigned()) return std::nullopt;
    return CameraMessage{CameraMessage::Kind::Candidate, *candidate, index->get<std::uint32_t>()};
  }
  if (auto state = text("iceConnectionState")) return CameraMessage{CameraMessage::Kind::IceConnectionState, *state};
  if (auto error = text("error")) return CameraMessage{CameraMessage::Kind::Error, *error};
  return std::nullopt;
}

std::unique_ptr<SimulatedCamera> SimulatedCamera::start(const CameraOptions& options) {
  std::vector<std::string> args{camera_executable()};
  switch (options.audio) {
    case CameraOptions::Audio::None:
      args.emplace_back("--audio=none");
      break;
    case CameraOptions::Audio::Aac:
      args.emplace_back("--audio=aac");
      break;
    case CameraOptions::Audio::Opus:
      args.emplace_back("--audio=opus");
      break;
  }
  // Options at their defaults are left off so the camera's own defaults apply, and delays are
  // passed only when positive. --no-audio-data comes after --audio-delay-ms and the camera keeps
  // the last one, so it wins when both are set.
  if (options.data_channel) args.emplace_back("--data-channel");
  if (options.video_delay.count() > 0)
    args.push_back("--video-delay-ms=" + std::to_string(options.video_delay.count()));
  if (options.audio_delay.count() > 0)
    args.push_back("--audio-delay-ms=" + std::to_string(options.audio_delay.count()));
  if (options.no_audio_data) args.push_back("--no-audio-data");
  if (options.slow_queue > 0) args.push_back("--slow-queue=" + std::to_string(options.slow_queue));
  // The video payload type is always passed; the audio one only when it is non-negative.
  args.push_back("--video-pt=" + std::to_string(options.video_payload));
  if (options.audio_payload >= 0) args.push_back("--audio-pt=" + std::to_string(options.audio_payload));
  if (options.foreign_fingerprint) args.emplace_back("--foreign-fingerprint");
  if (options.passive_answer) args.emplace_back("--passive-answer");
  // If any of the three differs from the camera's defaults, all three are passed.
  if (options.width != 320 || options.height != 240 || options.fps != 15) {
    args.push_back("--width=" + std::to_string(options.width));
    args.push_back("--height=" + std::to_string(options.height));
    args.push_back("--fps=" + std::to_string(options.fps));
  }

  if (options.bitrate_kbit > 0) args.push_back("--bitrate=" + std::to_string(options.bitrate_kbit));

  // Sockets rather than pipes: writes use MSG_NOSIGNAL, so a dead child
  // never raises SIGPIPE in the test.
  int input[2], output[2];
  // Close-on-exec keeps these descriptors from being inherited as they are by an exec'd program.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) throw std::runtime_error("socketpair failed");
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, output) != 0) {
    close(input[0]);
    close(input[1]);
    throw std::runtime_error("socketpair failed");
  }
  ChildOptions child;
  child.argv = std::move(args);
  child.in = Redirect::descriptor(input[1]);
  child.out = Redirect::descriptor(output[1]);
  std::unique_ptr<SimulatedCamera> camera(new SimulatedCamera);
  try {
    camera->child_ = ChildProcess::start(child);
  } catch (...) {
    // On a failed start all four ends are closed before the exception is passed on.
    for (int fd : {input[0], input[1], output[0], output[1]}) close(fd);
    throw;
  }
  // The parent drops the child's ends so the reader sees end of file once the child exits, and the
  // child sees end of input once to_child_ is closed.
  close(input[1]);
  close(output[1]);

  camera->to_child_ = input[0];
  camera->from_child_ = output[0];
  // The reader holds a raw pointer; stop, run by the destructor, joins it before the object goes
  // away.
  camera->reader_ = std::thread([c = camera.get()] { c->read_loop(); });
  return camera;
}

void CameraMessages::push(CameraMessage message) {
  std::lock_guard lock(mutex_);
  messages_.push_back(std::move(message));
  // Wakes every waiter, since next and wait_for callers may be waiting for different messages.
  arrived_.notify_all();
}

void CameraMessages::end() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  arrived_.notify_all();
}

bool CameraMessages::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::optional<CameraMessage> CameraMessages::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Returns nullopt on timeout or when the stream has ended and nothing is left; messages pushed
  // before the end are still handed out.
  arrived_.wait_for(lock, timeout, [&] { return !messages_.empty() || ended_; });
  if (messages_.empty()) return std::nullopt;
  auto message = std::move(messages_.front());
  messages_.pop_front();
  return message;
}

std::optional<CameraMessage> CameraMessages::wait_for(CameraMessage::Kind kind, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<CameraMessage> found;
  // The predicate both searches and takes: the first message of the wanted kind is removed and the
  // rest stay queued in order. It also stops the wait once the stream ends, leaving nullopt if
  // nothing matched.
  auto take = [&] {
    for (auto it = messages_.begin(); it != messages_.end(); ++it) {
      if (it->kind != kind) continue;
      found = std::move(*it);
      messages_.erase(it);
      return true;
    }
    return ended_;
  };
  arrived_.wait_for(lock, timeout, take);
  return found;
}

SimulatedCamera::~SimulatedCamera() { stop(); }

void SimulatedCamera::read_loop() {
  std::string pending;
  char buffer[8192];
  for (;;) {
    pollfd p{from_child_, POLLIN, 0};
    // The 100 ms poll lets the loop notice the end set by stop even while the child stays silent.
    int ready = poll(&p, 1, 100);
    if (messages_.ended()) return;
    if (ready <= 0) continue;
    ssize_t n = read(from_child_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Bytes gather in pending until a newline; each complete line is parsed and unparsable ones
    // are dropped. A partial line left at end of file is discarded.
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      auto message = parse_camera_message(pending.substr(0, newline));
      pending.erase(0, newline + 1);
      if (message) messages_.push(std::move(*message));
    }
  }
  // Reached on end of file or a read error; marks the stream ended for all waiters.
  messages_.end();
}

std::optional<CameraMessage> SimulatedCamera::next_message(std::chrono::milliseconds timeout) {
  return messages_.next(timeout);
}

std::optional<CameraMessage> SimulatedCamera::wait_for(CameraMessage::Kind kind, std::chrono::milliseconds timeout) {
  return messages_.wait_for(kind, timeout);
}

bool SimulatedCamera::send_line(const std::string& line) {
  // The mutex orders sends against stop closing to_child_, so a send never uses a descriptor stop
  // has closed.
  std::lock_guard lock(write_mutex_);
  if (to_child_ < 0) return false;
  std::string text = line + "\n";
  std::size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL turns a write to a dead child into an error return instead of SIGPIPE; partial
    // sends are resumed and EINTR is retried.
    ssize_t n = send(to_child_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool SimulatedCamera::send_answer(const std::string& sdp) { return send_line(nlohmann::json{{"answer", sdp}}.dump()); }

bool SimulatedCamera::send_candidate(const std::string& candidate, std::uint32_t sdp_m_line_index) {
  return send_line(nlohmann::json{{"candidate", candidate}, {"sdpMLineIndex", sdp_m_line_index}}.dump());
}

void SimulatedCamera::stop() {
  // Returns at once when child_ reports a negative pid.
  if (child_.pid() < 0) return;
  // The stop line asks the camera to quit its loop; closing the write end afterwards also gives
  // its stdin end of input.
  send_line(R"({"stop":true})");
  {
    std::lock_guard lock(write_mutex_);
    close(to_child_);
    to_child_ = -1;
  }
  // A child that has not exited within 10 s is killed.
  if (!child_.wait_for(std::chrono::seconds(10))) child_.kill();
  // Ending the queue makes the reader leave on its next poll and releases any waiting test thread;
  // the reader is joined before from_child_ is closed so it never reads a closed descriptor.
  messages_.end();
  if (reader_.joinable()) reader_.join();
  close(from_child_);
  from_child_ = -1;
}

}  // namespace kvo_testing
