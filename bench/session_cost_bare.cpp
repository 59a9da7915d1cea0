// session_cost_bare: the floor the program's session cost is measured
// against. The receiver's own launch text and caps linking (the same
// functions the program calls), each answering one simulated camera directly
// through the camera's line protocol; one pull thread per session takes the
// samples and drops them. No HTTPS, no WebSocket, no bus.
//
//   session_cost_bare --sessions N [--width W --height H --fps F] [--no-data-channel] [--bitrate KBIT]
//
// Driven by session_cost_bench over standard input and output, one line each:
//   out "idle"                 GStreamer is up, no camera started yet
//   in  "start"                start the cameras and their sessions
//   out "first <i> <ms>"       session i pulled its first sample, ms after its camera was started
//   out "failed <i> <text>"    session i cannot go on
//   in  "stats"   out "stats <samples> <bytes>"   totals pulled so far
//   in  "stop" or end of input: every pipeline to NULL, cameras stopped, exit 0
// Run it inside scripts/in-netns.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nlohmann/json.hpp>

#include "corvane/streaming/streaming_session.hpp"
#include "kvo_testing/child_process.hpp"
#include "streaming_session_internal.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::mutex output_mutex;

void emit(const std::string& line) {
  std::lock_guard lock(output_mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::atomic<std::uint64_t> total_samples{0};
std::atomic<std::uint64_t> total_bytes{0};

struct Session {
  std::size_t index = 0;
  kvo_testing::ChildProcess camera;
  int to_camera = -1;
  int from_camera = -1;
  std::string pending;
  bool camera_output_ended = false;
  Clock::time_point started;
  std::mutex write_mutex;

  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  GstAppSink* sink = nullptr;

  std::mutex state_mutex;
  std::condition_variable state_changed;
  bool connected = false;
  bool stopping = false;
  std::thread puller;

  std::string id() const { return "bare-" + std::to_string(index); }

  void send_line(const nlohmann::json& message) {
    const std::string text = message.dump() + "\n";
    std::lock_guard lock(write_mutex);
    if (to_camera < 0) return;
    std::size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = send(to_camera, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
};

void start_camera(Session& s, const std::vector<std::string>& camera_args) {
  kvo_testing::ChildOptions options;
  options.argv = {KVO_TEST_CAMERA_PATH};
  options.argv.insert(options.argv.end(), camera_args.begin(), camera_args.end());
  int input[2], output[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0 ||
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, output) != 0) {
    std::perror("socketpair");
    std::exit(1);
  }
  options.in = kvo_testing::Redirect::descriptor(input[1]);
  options.out = kvo_testing::Redirect::descriptor(output[1]);
  s.started = Clock::now();
  s.camera = kvo_testing::ChildProcess::start(options);
  close(input[1]);
  close(output[1]);
  s.to_camera = input[0];
  s.from_camera = output[0];
}

void on_answer_created(GstPromise* promise, gpointer data) {
  auto& s = *static_cast<Session*>(data);
  GstWebRTCSessionDescription* answer = nullptr;
  const GstStructure* reply =
      gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(promise) : nullptr;
  if (reply) gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
  gst_promise_unref(promise);
  if (!answer) {
    emit("failed " + std::to_string(s.index) + " create-answer");
    return;
  }
  g_signal_emit_by_name(s.webrtc, "set-local-description", answer, nullptr);
  gchar* text = gst_sdp_message_as_text(answer->sdp);
  s.send_line({{"answer", text}});
  g_free(text);
  gst_webrtc_session_description_free(answer);
}

void on_ice_candidate(GstElement*, guint mline_index, gchar* candidate, gpointer data) {
  static_cast<Session*>(data)->send_line({{"candidate", candidate ? candidate : ""}, {"sdpMLineIndex", mline_index}});
}

void on_ice_connection_state(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto& s = *static_cast<Session*>(data);
  GstWebRTCICEConnectionState state;
  g_object_get(webrtc, "ice-connection-state", &state, nullptr);
  if (state != GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED && state != GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED) return;
  std::lock_guard lock(s.state_mutex);
  s.connected = true;
  s.state_changed.notify_all();
}

void on_pad_added(GstElement* webrtc, GstPad* pad, gpointer data) {
  auto& s = *static_cast<Session*>(data);
  if (auto linked = corvane::streaming_session_detail::pad_added_callback(s.id(), webrtc, pad); !linked)
    emit("failed " + std::to_string(s.index) + " " + linked.error().message());
}

void on_deep_element_added(GstBin* webrtc, GstBin* sub_bin, GstElement* element, gpointer data) {
  corvane::streaming_session_detail::on_deep_element_added(static_cast<Session*>(data)->id(), webrtc, sub_bin, element);
}

void on_new_transceiver(GstElement*, GObject* transceiver, gpointer) {
  if (transceiver) g_object_set(transceiver, "do-nack", TRUE, nullptr);
}

// PLAYING once ICE is up, then the pull loop.
void pull_samples(Session& s) {
  {
    std::unique_lock lock(s.state_mutex);
    s.state_changed.wait(lock, [&] { return s.connected || s.stopping; });
    if (s.stopping) return;
  }
  gst_element_set_state(s.pipeline, GST_STATE_PLAYING);
  bool first = true;
  for (;;) {
    GstSample* sample = gst_app_sink_try_pull_sample(s.sink, 60 * GST_SECOND);
    if (!sample) break;
    if (GstBuffer* buffer = gst_sample_get_buffer(sample)) total_bytes += gst_buffer_get_size(buffer);
    ++total_samples;
    gst_sample_unref(sample);
    if (first) {
      first = false;
      const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - s.started).count();
      emit("first " + std::to_string(s.index) + " " + std::to_string(ms));
    }
  }
}

void start_session(Session& s, const std::string& offer_text) {
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new_from_text(offer_text.c_str(), &sdp);
  const bool has_audio = corvane::streaming_session_detail::sdp_has_aac_audio(sdp);
  const std::string launch = corvane::streaming_session_detail::build_launch_text(has_audio, std::nullopt);
  GError* error = nullptr;
  s.pipeline = gst_parse_launch(launch.c_str(), &error);
  if (error) {
    emit("failed " + std::to_string(s.index) + " " + error->message);
    g_error_free(error);
    gst_sdp_message_free(sdp);
    return;
  }
  gst_object_ref_sink(s.pipeline);
  s.webrtc = gst_bin_get_by_name(GST_BIN(s.pipeline), "the_webrtcbin");
  s.sink = GST_APP_SINK(gst_bin_get_by_name(GST_BIN(s.pipeline), "my_sink"));
  // What the relay hands the program: nothing answers there.
  g_object_set(s.webrtc, "stun-server", "stun://127.0.0.1:3478", nullptr);
  gboolean added = FALSE;
  g_signal_emit_by_name(s.webrtc, "add-turn-server", "turn://bench:bench@127.0.0.1:3478?transport=udp", &added);

  g_signal_connect(s.webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate), &s);
  g_signal_connect(s.webrtc, "notify::ice-connection-state", G_CALLBACK(on_ice_connection_state), &s);
  g_signal_connect(s.webrtc, "pad-added", G_CALLBACK(on_pad_added), &s);
  g_signal_connect(s.webrtc, "deep-element-added", G_CALLBACK(on_deep_element_added), &s);
  g_signal_connect(s.webrtc, "on-new-transceiver", G_CALLBACK(on_new_transceiver), &s);
  gst_element_set_state(s.pipeline, GST_STATE_READY);

  GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
  g_signal_emit_by_name(s.webrtc, "set-remote-description", offer, nullptr);
  gst_webrtc_session_description_free(offer);
  g_signal_emit_by_name(s.webrtc, "create-answer", nullptr,
                        gst_promise_new_with_change_func(on_answer_created, &s, nullptr));
  s.puller = std::thread(pull_samples, std::ref(s));
}

void handle_camera_line(Session& s, const std::string& line) {
  auto message = nlohmann::json::parse(line, nullptr, false);
  if (!message.is_object()) return;
  if (auto it = message.find("offer"); it != message.end() && it->is_string() && !s.pipeline) {
    start_session(s, it->get<std::string>());
  } else if (auto c = message.find("candidate"); c != message.end() && c->is_string() && s.webrtc) {
    auto index = message.find("sdpMLineIndex");
    if (index == message.end() || !index->is_number_unsigned()) return;
    g_signal_emit_by_name(s.webrtc, "add-ice-candidate", index->get<guint>(), c->get<std::string>().c_str());
  } else if (auto e = message.find("error"); e != message.end() && e->is_string()) {
    emit("failed " + std::to_string(s.index) + " camera: " + e->get<std::string>());
  }
}

void stop_all(std::vector<std::unique_ptr<Session>>& sessions) {
  for (auto& s : sessions) {
    {
      std::lock_guard lock(s->state_mutex);
      s->stopping = true;
      s->state_changed.notify_all();
    }
    if (s->pipeline) gst_element_set_state(s->pipeline, GST_STATE_NULL);
    if (s->puller.joinable()) s->puller.join();
    s->send_line({{"stop", true}});
    {
      std::lock_guard lock(s->write_mutex);
      if (s->to_camera >= 0) close(s->to_camera);
      s->to_camera = -1;
    }
  }
  for (auto& s : sessions) {
    if (s->camera.pid() < 0) continue;
    s->camera.wait_for(std::chrono::seconds(5));
    s->camera.kill();
    if (s->sink) gst_object_unref(s->sink);
    if (s->webrtc) gst_object_unref(s->webrtc);
    if (s->pipeline) gst_object_unref(s->pipeline);
    close(s->from_camera);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = 1;
  std::string width = "320", height = "240", fps = "15";
  std::string bitrate;
  bool data_channel = true;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--no-data-channel") {
      data_channel = false;
      continue;
    }
    if (i + 1 >= argc) break;
    if (name == "--sessions")
      count = std::stoul(argv[i + 1]);
    else if (name == "--width")
      width = argv[i + 1];
    else if (name == "--height")
      height = argv[i + 1];
    else if (name == "--fps")
      fps = argv[i + 1];
    else if (name == "--bitrate")
      bitrate = argv[i + 1];
    ++i;
  }
  // The cameras of the program's runs: AAC audio, and a data channel unless told otherwise.
  std::vector<std::string> camera_args{"--audio=aac", "--width=" + width, "--height=" + height, "--fps=" + fps};
  if (data_channel) camera_args.emplace_back("--data-channel");
  if (!bitrate.empty()) camera_args.push_back("--bitrate=" + bitrate);
  signal(SIGPIPE, SIG_IGN);
  gst_init(nullptr, nullptr);
  emit("idle");

  std::vector<std::unique_ptr<Session>> sessions;
  std::string input;
  bool running = true;
  while (running) {
    std::vector<pollfd> fds{{STDIN_FILENO, POLLIN, 0}};
    for (auto& s : sessions) fds.push_back({s->camera_output_ended ? -1 : s->from_camera, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buffer[16384];
    if (fds[0].revents) {
      const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) break;
      input.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = input.find('\n')) != std::string::npos;) {
        const std::string command = input.substr(0, nl);
        input.erase(0, nl + 1);
        if (command == "start" && sessions.empty()) {
          for (std::size_t i = 0; i < count; ++i) {
            sessions.push_back(std::make_unique<Session>());
            sessions.back()->index = i;
            start_camera(*sessions.back(), camera_args);
          }
        } else if (command == "stats") {
          emit("stats " + std::to_string(total_samples.load()) + " " + std::to_string(total_bytes.load()));
        } else if (command == "stop") {
          running = false;
        }
      }
    }
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      if (!fds[i + 1].revents) continue;
      auto& s = *sessions[i];
      const ssize_t n = read(s.from_camera, buffer, sizeof buffer);
      if (n <= 0) {
        s.camera_output_ended = true;
        continue;
      }
      s.pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = s.pending.find('\n')) != std::string::npos;) {
        const std::string line = s.pending.substr(0, nl);
        s.pending.erase(0, nl + 1);
        handle_camera_line(s, line);
      }
    }
  }
  stop_all(sessions);
  return 0;
}
