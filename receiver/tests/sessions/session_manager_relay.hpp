#pragma once

// A scripted signaling server in the test's own process: it turns simulated
// cameras' messages into the texts a signaling server would send to a
// SessionManager (initSession answer, setSdpOffer, addIceCandidate, the
// setSdpAnswer response once the session's answer went out) and carries the
// session's outgoing records back to the camera.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kvo_testing/camera.hpp"
#include "kvo_testing/receive_blocking.hpp"
#include "kvo_testing/temp_dir.hpp"
#include "session_manager_fixture.hpp"

namespace corvane::testing_support {

class ScriptedRelay {
 public:
  ScriptedRelay(std::shared_ptr<SessionManager> manager, Receiver<SignalingServerMessage> outgoing)
      : manager_(std::move(manager)), outgoing_(std::move(outgoing)), dispatcher_([this] { dispatch(); }) {}

  ~ScriptedRelay() {
    stopping_.store(true);
    if (dispatcher_.joinable()) dispatcher_.join();
    std::map<std::string, std::shared_ptr<Relayed>> sessions;
    {
      std::lock_guard lock(mutex_);
      sessions.swap(sessions_);
    }
    for (auto& [id, relayed] : sessions) relayed->stop();
  }

  // The GET "/mkv" handler's request, its initSession answer, and a camera
  // whose offer and candidates go to the session. Returns the response channel.
  // `late_answer_response`: the setSdpAnswer response is held back until the
  // camera reports ICE connected, as a slow signaling server would.
  Receiver<HttpResponse> start_session(const std::string& session_id, const kvo_testing::CameraOptions& options,
                                       bool late_answer_response = false) {
    return start_session(session_id, kvo_testing::SimulatedCamera::start(options), late_answer_response);
  }

  // The same with a camera of another kind (a browser, say).
  Receiver<HttpResponse> start_session(const std::string& session_id, std::unique_ptr<kvo_testing::CameraPeer> camera,
                                       bool late_answer_response = false) {
    auto response = SessionManagerInternals::insert_request(*manager_, "corr-" + session_id, "camera-" + session_id);
    start_session_for("corr-" + session_id, session_id, std::move(camera), late_answer_response);
    return response;
  }

  // As start_session, for a request registered by the test itself.
  void start_session_for(const std::string& correlation_id, const std::string& session_id,
                         const kvo_testing::CameraOptions& options, bool late_answer_response = false) {
    start_session_for(correlation_id, session_id, kvo_testing::SimulatedCamera::start(options), late_answer_response);
  }

  void start_session_for(const std::string& correlation_id, const std::string& session_id,
                         std::unique_ptr<kvo_testing::CameraPeer> camera, bool late_answer_response = false) {
    EXPECT_TRUE(feed(init_session_answer(correlation_id, session_id)));
    auto relayed = std::make_shared<Relayed>();
    relayed->session_id = session_id;
    relayed->late_answer_response = late_answer_response;
    relayed->camera = std::move(camera);
    {
      std::lock_guard lock(mutex_);
      sessions_[session_id] = relayed;
    }
    relayed->pump = std::thread([this, relayed] { pump(*relayed); });
  }

  // Says that the session's client is about to leave.
  void client_leaving(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    sessions_.at(session_id)->client_leaving.store(true);
  }

  // Stops the camera of a session (it sends nothing any more).
  void stop_camera(const std::string& session_id) {
    std::shared_ptr<Relayed> relayed;
    {
      std::lock_guard lock(mutex_);
      relayed = sessions_.at(session_id);
    }
    relayed->stop();
  }

  // The camera's ICE states so far.
  std::vector<std::string> camera_ice_states(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    return sessions_.at(session_id)->ice_states;
  }

  // Whether the camera has reported ICE connected. Its webrtcbin often goes
  // from checking straight to completed, so completed counts too.
  bool camera_connected(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    return sessions_.at(session_id)->connected;
  }

  // Set by a test whose camera is meant to fail (a broken handshake, say).
  std::atomic<bool> camera_errors_expected{false};

  // One text at a time, as the connection task would hand them over.
  VoidResult feed(const std::string& text) {
    std::lock_guard lock(feed_mutex_);
    return manager_->handle_signaling_message(text);
  }

 private:
  struct Relayed {
    std::string session_id;
    std::unique_ptr<kvo_testing::CameraPeer> camera;
    std::thread pump;
    std::atomic<bool> stopping{false};
    // Set before the test's client leaves: from then on the session may
    // refuse the offer, which is the teardown under test.
    std::atomic<bool> client_leaving{false};
    bool late_answer_response = false;
    // Under the relay's mutex:
    std::vector<std::string> ice_states;
    bool answer_response_due = false;
    bool connected = false;

    void stop() {
      stopping.store(true);
      if (pump.joinable() && pump.get_id() != std::this_thread::get_id()) pump.join();
      camera->stop();
    }
  };

  std::shared_ptr<Relayed> find(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    return it == sessions_.end() ? nullptr : it->second;
  }

  // Camera -> session.
  void pump(Relayed& relayed) {
    auto offer = relayed.camera->wait_for(kvo_testing::CameraMessage::Kind::Offer, 30s);
    if (!offer) {
      ADD_FAILURE() << relayed.session_id << ": the camera sent no offer";
      return;
    }
    auto offered = feed(sdp_offer_text(relayed.session_id, offer->text, "offer-" + relayed.session_id));
    if (!offered && !relayed.client_leaving.load())
      ADD_FAILURE() << relayed.session_id << ": " << offered.error().message();
    std::size_t candidates = 0;
    while (!relayed.stopping.load()) {
      auto message = relayed.camera->next_message(100ms);
      if (!message) continue;
      switch (message->kind) {
        case kvo_testing::CameraMessage::Kind::Candidate: {
          const auto correlation_id = "candidate-" + relayed.session_id + "-" + std::to_string(++candidates);
          // Refused once the session is gone; that is the teardown under test.
          (void)feed(ice_candidate_text(relayed.session_id, message->text, message->sdp_m_line_index, correlation_id));
          break;
        }
        case kvo_testing::CameraMessage::Kind::IceConnectionState: {
          bool respond = false;
          {
            std::lock_guard lock(mutex_);
            relayed.ice_states.push_back(message->text);
            if (message->text == "connected" || message->text == "completed") {
              relayed.connected = true;
              respond = std::exchange(relayed.answer_response_due, false);
            }
          }
          if (respond) send_answer_response(relayed.session_id);
          break;
        }
        case kvo_testing::CameraMessage::Kind::Error:
          // A camera whose session went with its client loses its peer.
          if (!camera_errors_expected && !relayed.client_leaving.load())
            ADD_FAILURE() << relayed.session_id << ": camera error: " << message->text;
          return;
        case kvo_testing::CameraMessage::Kind::Offer:
          break;
      }
    }
  }

  void send_answer_response(const std::string& session_id) {
    auto acknowledged = feed(sdp_answer_response_text(session_id));
    EXPECT_TRUE(acknowledged) << acknowledged.error().message();
  }

  // Session -> camera.
  void dispatch() {
    while (!stopping_.load()) {
      auto message = kvo_testing::receive_blocking(outgoing_, 100ms);
      if (!message || !message->data) continue;
      auto data = nlohmann::json::parse(*message->data, nullptr, false);
      if (!data.is_object()) {
        ADD_FAILURE() << "outgoing record without a JSON payload: " << *message->data;
        continue;
      }
      const auto session_id = data.value("sessionId", std::string());
      auto relayed = find(session_id);
      if (!relayed) continue;
      const auto type = data.value("type", std::string());
      const auto method = data.value("method", std::string());
      if (type == "request" && method == "setSdpAnswer") {
        relayed->camera->send_answer(data["params"]["sdp"].get<std::string>());
        bool respond = true;
        if (relayed->late_answer_response) {
          std::lock_guard lock(mutex_);
          respond = relayed->connected;
          relayed->answer_response_due = !respond;
        }
        if (respond) send_answer_response(session_id);
      } else if (type == "request" && method == "addIceCandidate") {
        relayed->camera->send_candidate(data["params"]["candidate"].get<std::string>(),
                                        data["params"]["sdpMLineIndex"].get<std::uint32_t>());
      }
    }
  }

  std::shared_ptr<SessionManager> manager_;
  Receiver<SignalingServerMessage> outgoing_;
  std::mutex feed_mutex_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Relayed>> sessions_;
  std::atomic<bool> stopping_{false};
  std::thread dispatcher_;
};

// The codec names ffprobe finds in a Matroska byte stream (empty when it
// cannot read it).
inline std::vector<std::string> probe_codecs(const std::vector<std::uint8_t>& data, const std::string& name) {
  const kvo_testing::TempDir dir("kvo-session");
  const auto path = dir / (name + ".mkv");
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  const auto command =
      "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + path.string() + "' 2>/dev/null";
  std::vector<std::string> codecs;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, pipe)) {
      std::string codec(line);
      while (!codec.empty() && (codec.back() == '\n' || codec.back() == '\r' || codec.back() == ',')) codec.pop_back();
      if (!codec.empty()) codecs.push_back(codec);
    }
    ::pclose(pipe);
  }
  std::sort(codecs.begin(), codecs.end());
  return codecs;
}

// The packets of a Matroska byte stream as ffprobe reads them, in file
// order: each with its track's codec name and its presentation time.
struct ProbedPacket {
  std::string codec;
  double pts = 0;
};

inline std::vector<ProbedPacket> probe_packets(const std::vector<std::uint8_t>& data, const std::string& name) {
  const kvo_testing::TempDir dir("kvo-session");
  const auto path = dir / (name + ".mkv");
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  auto run = [](const std::string& command) {
    std::vector<std::string> lines;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, pipe)) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (!text.empty()) lines.push_back(text);
      }
      ::pclose(pipe);
    }
    return lines;
  };
  const std::string file = " '" + path.string() + "' 2>/dev/null";
  std::map<std::string, std::string> codecs;  // stream index -> codec
  for (const auto& line : run("ffprobe -v error -show_entries stream=index,codec_name -of csv=p=0" + file)) {
    const auto comma = line.find(',');
    if (comma != std::string::npos) codecs[line.substr(0, comma)] = line.substr(comma + 1);
  }
  std::vector<ProbedPacket> packets;
  for (const auto& line : run("ffprobe -v error -show_entries packet=stream_index,pts_time -of csv=p=0" + file)) {
    const auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    packets.push_back({codecs[line.substr(0, comma)], std::atof(line.c_str() + comma + 1)});
  }
  return packets;
}

// A session manager with `settings` whose outgoing records go to a relay of
// its own. The relay goes first: it stops its cameras while the manager lives.
class RelayedManager {
 public:
  RelayedManager(const boost::asio::any_io_executor& executor, SessionPlaybackSettings settings)
      : RelayedManager(executor, std::move(settings), make_channel<SignalingServerMessage>()) {}

  std::shared_ptr<SessionManager> manager;
  ScriptedRelay relay;

 private:
  RelayedManager(const boost::asio::any_io_executor& executor, SessionPlaybackSettings settings,
                 std::pair<Sender<SignalingServerMessage>, Receiver<SignalingServerMessage>> outgoing)
      : manager(SessionManager::create(std::make_shared<Sender<SignalingServerMessage>>(std::move(outgoing.first)),
                                       executor, std::move(settings))),
        relay(manager, std::move(outgoing.second)) {}
};

}  // namespace corvane::testing_support
