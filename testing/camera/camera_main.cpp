// kvo-test-camera: a webrtcbin offerer that sends test video (and audio) and
// talks the line protocol described in kvo_testing/camera.hpp.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nlohmann/json.hpp>

namespace {

// State shared by the GLib main loop, the webrtcbin callbacks, the pad-probe streaming threads and
// the stdin reader thread; fields written only while arguments are parsed are plain, and those
// touched from several threads are atomic.
struct Camera {
  // Set by --foreign-fingerprint; the emitted offer then carries a random fingerprint.
  bool foreign_fingerprint = false;
  // Set by --passive-answer; every incoming answer has its setup lines rewritten before it is
  // applied.
  bool passive_answer = false;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  GMainLoop* loop = nullptr;
  gint64 video_delay_us = 0;
  // G_MAXINT64 means not yet released; the ICE callback swaps in a real monotonic time once, and
  // main writes 0 when no delay was asked for, which that swap then leaves alone.
  std::atomic<gint64> video_release_us{G_MAXINT64};
  // -1: audio is offered but never sent (a microphone that is off).
  gint64 audio_delay_us = 0;
  std::atomic<gint64> audio_release_us{G_MAXINT64};
  // 0 means no paced queues are built; any other value is at least 2 because main clamps it.
  int slow_queue = 0;
  // Set on the first connected or completed ICE state; pace_queue waits on it.
  std::atomic<bool> ice_connected{false};
};

// One stream's queue, sent at `Camera::slow_queue` times real time once ICE
// is up until it has caught up with the clock.
struct SlowQueue {
  Camera* camera = nullptr;
  // PTS of the last buffer seen on this queue, used to measure the gap to the next one.
  GstClockTime last_pts = GST_CLOCK_TIME_NONE;
};

// Serialises whole lines from the main loop, the streaming threads and the stdin thread so output
// lines never interleave.
std::mutex output_mutex;

void emit_line(const nlohmann::json& message) {
  // Compact one-line JSON; the replace handler swaps invalid UTF-8 for a replacement character
  // instead of throwing, since SDP and error texts come from GStreamer.
  std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::lock_guard lock(output_mutex);
  // Flushed per line so the parent reading the other end sees each message at once.
  std::cout << line << '\n' << std::flush;
}

void fatal(Camera& camera, const std::string& text) {
  emit_line({{"error", text}});
  // Quitting the loop sends main into its teardown and _exit.
  g_main_loop_quit(camera.loop);
}

// The offer names a certificate that is not the camera's own, as a peer on
// the path that forwards the offer but terminates DTLS itself would.
std::string with_foreign_fingerprint(std::string sdp) {
  // 32 random bytes written as uppercase hex pairs joined by colons; each snprintf writes two
  // digits and the terminator into the four-byte buffer.
  std::string fingerprint = "sha-256 ";
  for (int i = 0; i < 32; ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%02X", static_cast<unsigned>(g_random_int_range(0, 256)));
    if (i > 0) fingerprint += ':';
    fingerprint += byte;
  }
  const std::string key = "a=fingerprint:";
  // Every fingerprint line is rewritten, session-level or per media; the value runs up to the CRLF
  // that ends each line of the text gst_sdp_message_as_text produces, and the search resumes one
  // past the match.
  for (auto at = sdp.find(key); at != std::string::npos; at = sdp.find(key, at + 1)) {
    const auto value = at + key.size();
    sdp.replace(value, sdp.find("\r\n", value) - value, fingerprint);
  }
  return sdp;
}

// Both ends then act as DTLS clients: the handshake fails.
std::string with_passive_setup(std::string sdp) {
  // Each a=setup:active in the received answer becomes a=setup:passive before the answer is parsed
  // and applied.
  const std::string active = "a=setup:active";
  for (auto at = sdp.find(active); at != std::string::npos; at = sdp.find(active, at + 1))
    sdp.replace(at, active.size(), "a=setup:passive");
  return sdp;
}

void on_offer_created(GstPromise* promise, gpointer data) {
  auto& camera = *static_cast<Camera*>(data);
  GstWebRTCSessionDescription* offer = nullptr;
  // Runs as the promise's change function, so the reply is already there; any other result leaves
  // offer null and ends the run.
  const GstStructure* reply =
      gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(promise) : nullptr;
  if (reply) gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  gst_promise_unref(promise);
  if (!offer) {
    fatal(camera, "create-offer failed");
    return;
  }
  // The local description is the unmodified offer; only the copy sent out is altered, so with
  // --foreign-fingerprint the peer is told of a certificate the camera does not use.
  g_signal_emit_by_name(camera.webrtc, "set-local-description", offer, nullptr);
  gchar* text = gst_sdp_message_as_text(offer->sdp);
  std::string sdp = text;
  g_free(text);
  if (camera.foreign_fingerprint) sdp = with_foreign_fingerprint(sdp);
  emit_line({{"offer", sdp}});
  // Freed only after its text has been copied out.
  gst_webrtc_session_description_free(offer);
}

void on_negotiation_needed(GstElement* webrtc, gpointer data) {
  // webrtcbin raises this once its linked streams need an offer; the offer is made asynchronously
  // and finished in on_offer_created.
  GstPromise* promise = gst_promise_new_with_change_func(on_offer_created, data, nullptr);
  g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise);
}

void on_ice_candidate(GstElement*, guint mline_index, gchar* candidate, gpointer) {
  // Each local candidate goes out as one line; a null candidate is sent as an empty string.
  emit_line({{"candidate", candidate ? candidate : ""}, {"sdpMLineIndex", mline_index}});
}

void on_ice_connection_state(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto& camera = *static_cast<Camera*>(data);
  GstWebRTCICEConnectionState state;
  g_object_get(webrtc, "ice-connection-state", &state, nullptr);
  // Both connected and completed count as up. The compare-exchange sets each release time only
  // while it still holds G_MAXINT64, so a later completed state does not push the release back and
  // a 0 from main stays 0. With --video-delay-ms=500, video flows from 500000 us after the first
  // connected state.
  if (state == GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED || state == GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED) {
    camera.ice_connected.store(true);
    gint64 expected = G_MAXINT64;
    camera.video_release_us.compare_exchange_strong(expected, g_get_monotonic_time() + camera.video_delay_us);
    expected = G_MAXINT64;
    // With audio_delay_us at -1 the audio release time stays at G_MAXINT64, so hold_audio drops
    // every buffer.
    if (camera.audio_delay_us >= 0)
      camera.audio_release_us.compare_exchange_strong(expected, g_get_monotonic_time() + camera.audio_delay_us);
  }
  // Every state change is reported by its enum nick, not only the connected ones; the class is
  // referenced for the lookup and released after it.
  GEnumClass* enum_class = G_ENUM_CLASS(g_type_class_ref(GST_TYPE_WEBRTC_ICE_CONNECTION_STATE));
  GEnumValue* value = g_enum_get_value(enum_class, state);
  emit_line({{"iceConnectionState", value ? value->value_nick : "unknown"}});
  g_type_class_unref(enum_class);
}

// Holds video back until the configured time after ICE connected.
GstPadProbeReturn hold_video(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto& camera = *static_cast<Camera*>(data);
  // Dropped buffers are lost rather than queued, so the first video the peer receives is produced
  // after the release time.
  return g_get_monotonic_time() < camera.video_release_us.load() ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// Holds audio back the same way; for ever when it is never to be sent.
GstPadProbeReturn hold_audio(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto& camera = *static_cast<Camera*>(data);
  return g_get_monotonic_time() < camera.audio_release_us.load() ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// On the queue's source thread: the queue behind it fills meanwhile.
GstPadProbeReturn pace_queue(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto& slow = *static_cast<SlowQueue*>(data);
  // Blocking this streaming thread stops the queue from pushing, so its unbounded buffer fills; it
  // polls every 5 ms and gives up once the pad is flushing so a state change to NULL is not held
  // up.
  while (!slow.camera->ice_connected.load()) {
    GST_OBJECT_LOCK(pad);
    const bool flushing = GST_PAD_IS_FLUSHING(pad);
    GST_OBJECT_UNLOCK(pad);
    if (flushing) return GST_PAD_PROBE_OK;
    g_usleep(5000);
  }
  // For a buffer list only the first buffer's PTS is used.
  GstBuffer* buffer = (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST)
                          ? gst_buffer_list_get(GST_PAD_PROBE_INFO_BUFFER_LIST(info), 0)
                          : GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buffer) return GST_PAD_PROBE_OK;
  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  GstElement* pipeline = slow.camera->pipeline;
  const GstClockTime now = gst_element_get_current_running_time(pipeline);
  // Only while the buffer is more than 30 ms behind the pipeline's running time, that is while
  // backlog remains, it sleeps for the PTS gap divided by slow_queue. At 15 fps with slow_queue 3
  // a 66666666 ns gap gives 66666 us / 3 = 22222 us of sleep per frame; once caught up it no
  // longer sleeps and the live source sets the pace.
  if (GST_CLOCK_TIME_IS_VALID(pts) && GST_CLOCK_TIME_IS_VALID(slow.last_pts) && GST_CLOCK_TIME_IS_VALID(now) &&
      pts > slow.last_pts && now > pts + 30 * GST_MSECOND)
    g_usleep((pts - slow.last_pts) / GST_USECOND / static_cast<guint64>(slow.camera->slow_queue));
  // Updated even when no sleep happened, so the first gap after catching up is measured from the
  // previous buffer.
  if (GST_CLOCK_TIME_IS_VALID(pts)) slow.last_pts = pts;
  return GST_PAD_PROBE_OK;
}

gboolean on_bus_message(GstBus*, GstMessage* message, gpointer data) {
  auto& camera = *static_cast<Camera*>(data);
  // Only errors are acted on; returning TRUE keeps the watch installed for later messages.
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    fatal(camera, error ? error->message : "pipeline error");
    if (error) g_error_free(error);
  }
  return TRUE;
}

void read_input(Camera* camera) {
  std::string line;
  // Runs on its own thread, reading one JSON object per line from stdin until end of input or a
  // stop message.
  while (std::getline(std::cin, line)) {
    // With exceptions off a malformed line parses to a discarded value, which fails is_object and
    // is skipped.
    auto message = nlohmann::json::parse(line, nullptr, false);
    if (!message.is_object()) continue;
    if (message.contains("stop")) break;
    if (message.contains("answer") && message["answer"].is_string()) {
      GstSDPMessage* sdp = nullptr;
      std::string text = message["answer"].get<std::string>();
      if (camera->passive_answer) text = with_passive_setup(text);
      // The answer is parsed and applied as the remote description without waiting on the result.
      gst_sdp_message_new_from_text(text.c_str(), &sdp);
      GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
      g_signal_emit_by_name(camera->webrtc, "set-remote-description", answer, nullptr);
      gst_webrtc_session_description_free(answer);
    } else if (message.contains("candidate") && message["candidate"].is_string() && message.contains("sdpMLineIndex") &&
               message["sdpMLineIndex"].is_number_unsigned()) {
      // Candidates are applied only when the line index is an unsigned number; other lines are
      // ignored.
      g_signal_emit_by_name(camera->webrtc, "add-ice-candidate", message["sdpMLineIndex"].get<guint>(),
                            message["candidate"].get<std::string>().c_str());
    }
  }
  // End of input, or a stop line, ends the main loop just as a fatal error does.
  g_main_loop_quit(camera->loop);
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(nullptr, nullptr);
  std::string audio = "none";
  bool data_channel = false;
  int video_pt = 96;
  // -1 means the codec's default payload type: 127 for AAC, 111 for Opus.
  int audio_pt = -1;
  int width = 320, height = 240, fps = 15;
  int bitrate = 0;  // kbit/s; 0: the encoder's default (2048)
  Camera camera;
  // Each option is matched by prefix and its value taken from just after the '='; the last of
  // conflicting options wins, so --no-audio-data followed by --audio-delay-ms gives a real delay,
  // and a --slow-queue value below 2 becomes 2. Any unknown argument exits with status 2.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("--audio="))
      audio = arg.substr(8);
    else if (arg == "--data-channel")
      data_channel = true;
    else if (arg.starts_with("--video-delay-ms="))
      camera.video_delay_us = std::stoll(arg.substr(17)) * 1000;
    else if (arg.starts_with("--audio-delay-ms="))
      camera.audio_delay_us = std::stoll(arg.substr(17)) * 1000;
    else if (arg == "--no-audio-data")
      camera.audio_delay_us = -1;
    else if (arg.starts_with("--video-pt="))
      video_pt = std::stoi(arg.substr(11));
    else if (arg.starts_with("--audio-pt="))
      audio_pt = std::stoi(arg.substr(11));
    else if (arg == "--foreign-fingerprint")
      camera.foreign_fingerprint = true;
    else if (arg == "--passive-answer")
      camera.passive_answer = true;
    else if (arg.starts_with("--width="))
      width = std::stoi(arg.substr(8));
    else if (arg.starts_with("--height="))
      height = std::stoi(arg.substr(9));
    else if (arg.starts_with("--fps="))
      fps = std::stoi(arg.substr(6));
    else if (arg.starts_with("--slow-queue="))
      camera.slow_queue = std::max(2, std::stoi(arg.substr(13)));
    else if (arg.starts_with("--bitrate="))
      bitrate = std::stoi(arg.substr(10));
    else {
      std::cerr << "kvo-test-camera: unknown argument " << arg << "\n";
      return 2;
    }
  }

  const std::string vpt = std::to_string(video_pt);
  // Inserts an unbounded queue (all three limits 0) after the payloader only when pacing is on,
  // named so the probe loop below can find it.
  const auto slow_queue = [&](const char* name) {
    return camera.slow_queue > 0
               ? std::string(" ! queue name=") + name + " max-size-buffers=0 max-size-bytes=0 max-size-time=0"
               : std::string();
  };
  // bundle-policy=max-bundle puts every stream on one transport. A keyframe comes at least every
  // 30 frames, config-interval=-1 sends the parameter sets with each keyframe, and the final caps
  // give webrtcbin the media kind, encoding and payload type it puts into the offer; each branch
  // ends on a request pad of cam.
  std::string description =
      std::string("webrtcbin name=cam bundle-policy=max-bundle\n") +
      "videotestsrc is-live=true ! video/x-raw,width=" + std::to_string(width) + ",height=" + std::to_string(height) +
      ",framerate=" + std::to_string(fps) +
      "/1 ! videoconvert"
      " ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30" +
      (bitrate > 0 ? " bitrate=" + std::to_string(bitrate) : std::string()) +
      " ! video/x-h264,profile=constrained-baseline"
      " ! rtph264pay name=video_pay config-interval=-1 pt=" +
      vpt + " aggregate-mode=zero-latency" + slow_queue("video_queue") +
      " ! application/x-rtp,media=video,encoding-name=H264,payload=" + vpt + ",clock-rate=90000 ! cam.\n";
  // Both audio branches follow the video pattern: payloader, optional paced queue, then caps
  // naming the encoding and payload type.
  if (audio == "aac") {
    const std::string apt = std::to_string(audio_pt < 0 ? 127 : audio_pt);
    description +=
        "audiotestsrc is-live=true ! audioconvert ! audioresample ! avenc_aac ! rtpmp4gpay name=audio_pay pt=" + apt +
        slow_queue("audio_queue") + " ! application/x-rtp,media=audio,encoding-name=MPEG4-GENERIC,payload=" + apt +
        " ! cam.\n";
  } else if (audio == "opus") {
    const std::string apt = std::to_string(audio_pt < 0 ? 111 : audio_pt);
    description +=
        "audiotestsrc is-live=true ! audioconvert ! audioresample ! opusenc ! rtpopuspay name=audio_pay pt=" + apt +
        slow_queue("audio_queue") + " ! application/x-rtp,media=audio,encoding-name=OPUS,payload=" + apt + " ! cam.\n";
  } else if (audio != "none") {
    // Only none, aac and opus are known; anything else exits with status 2.
    std::cerr << "kvo-test-camera: unknown audio " << audio << "\n";
    return 2;
  }

  camera.loop = g_main_loop_new(nullptr, FALSE);
  GError* error = nullptr;
  camera.pipeline = gst_parse_launch(description.c_str(), &error);
  // Any error from parsing ends the run, even one that still returned a pipeline.
  if (error) {
    emit_line({{"error", error->message}});
    return 1;
  }
  // Takes ownership of the floating reference, released at the end of main.
  gst_object_ref_sink(camera.pipeline);
  camera.webrtc = gst_bin_get_by_name(GST_BIN(camera.pipeline), "cam");

  // Callbacks are connected before the pipeline starts, so the first negotiation request is not
  // missed.
  g_signal_connect(camera.webrtc, "on-negotiation-needed", G_CALLBACK(on_negotiation_needed), &camera);
  g_signal_connect(camera.webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate), &camera);
  g_signal_connect(camera.webrtc, "notify::ice-connection-state", G_CALLBACK(on_ice_connection_state), &camera);

  // Video is held by a probe on the payloader's output only when a positive delay was asked for;
  // otherwise the release time is 0 and the ICE callback's compare-exchange leaves it there.
  if (camera.video_delay_us > 0) {
    GstElement* pay = gst_bin_get_by_name(GST_BIN(camera.pipeline), "video_pay");
    GstPad* pad = gst_element_get_static_pad(pay, "src");
    gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      hold_video, &camera, nullptr);
    gst_object_unref(pad);
    gst_object_unref(pay);
  } else {
    camera.video_release_us = 0;
  }
  // Audio gets the probe for a positive delay and for -1, the never-sent case; without audio there
  // is no audio_pay to probe.
  if (camera.audio_delay_us != 0 && audio != "none") {
    GstElement* pay = gst_bin_get_by_name(GST_BIN(camera.pipeline), "audio_pay");
    GstPad* pad = gst_element_get_static_pad(pay, "src");
    gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      hold_audio, &camera, nullptr);
    gst_object_unref(pad);
    gst_object_unref(pay);
  } else {
    camera.audio_release_us = 0;
  }

  // Each SlowQueue keeps its own last_pts; a queue that was not built is not found and is skipped.
  SlowQueue video_queue{&camera}, audio_queue{&camera};
  for (auto [name, slow] : {std::pair{"video_queue", &video_queue}, std::pair{"audio_queue", &audio_queue}}) {
    GstElement* queue = gst_bin_get_by_name(GST_BIN(camera.pipeline), name);
    if (!queue) continue;
    GstPad* pad = gst_element_get_static_pad(queue, "src");
    gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      pace_queue, slow, nullptr);
    gst_object_unref(pad);
    gst_object_unref(queue);
  }

  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(camera.pipeline));
  // The watch runs on the default main context that camera.loop uses.
  gst_bus_add_watch(bus, on_bus_message, &camera);
  gst_object_unref(bus);

  GObject* channel = nullptr;
  // The data channel is created in READY, before PLAYING, so it exists when the first offer is
  // made; the returned channel is a reference released after the loop.
  if (data_channel) {
    gst_element_set_state(camera.pipeline, GST_STATE_READY);
    g_signal_emit_by_name(camera.webrtc, "create-data-channel", "kvo", nullptr, &channel);
    if (!channel) {
      emit_line({{"error", "create-data-channel failed"}});
      return 1;
    }
  }
  // Reaching PLAYING starts the live sources and leads webrtcbin to ask for negotiation.
  if (gst_element_set_state(camera.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    emit_line({{"error", "Failed to set the camera pipeline to PLAYING"}});
    return 1;
  }

  // Detached because it may stay blocked on stdin after the loop ends.
  std::thread(read_input, &camera).detach();
  g_main_loop_run(camera.loop);

  // Going to NULL first stops the streaming threads, including a pace_queue still waiting for ICE,
  // before the objects are released.
  gst_element_set_state(camera.pipeline, GST_STATE_NULL);
  if (channel) g_object_unref(channel);
  gst_object_unref(camera.webrtc);
  gst_object_unref(camera.pipeline);
  // _exit skips stdio flushing, so output is flushed by hand first.
  std::cout << std::flush;
  // The input thread may still be blocked reading.
  _exit(0);
}
