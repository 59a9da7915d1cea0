// StreamingSession against the simulated camera (a process of its own), in
// the test's network namespace: offer, answer, candidates both ways, ICE,
// and Matroska out of the appsink.
#include "corvane/streaming/streaming_session.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/logging/logging.hpp"
#include "corvane/signaling/signaling_messages.hpp"
#include "kvo_testing/camera.hpp"
#include "kvo_testing/wait_until.hpp"
#include "streaming_session_internal.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using kvo_testing::CameraMessage;
using kvo_testing::CameraOptions;
using kvo_testing::SimulatedCamera;
using kvo_testing::wait_until;
using log::Level;
namespace ssd = streaming_session_detail;

// The offers here name no header extension: the answer keeps id 3.
constexpr const char* extmap_line =
    "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// The media of each webrtcbin source pad, in the order the pads appeared.
struct PadOrder {
  std::mutex mutex;
  std::vector<std::string> media;
};

struct MediaSession : ::testing::Test {
  MediaSession() {
    auto [body_tx, body_rx] = make_channel<BodyGroup>();
    body_sender.emplace(std::move(body_tx));
    body_receiver.emplace(std::move(body_rx));
    auto [tx, rx] = make_channel<SignalingServerMessage>();
    outgoing = std::make_shared<Sender<SignalingServerMessage>>(std::move(tx));
    outgoing_receiver.emplace(std::move(rx));
  }

  ~MediaSession() override {
    if (session) (void)session->stop_pipeline();
    if (camera) camera->stop();
  }

  // Offer from the camera, session created and started, the exchange pumped
  // in both directions until webrtcbin's ICE is connected.
  void connect(const CameraOptions& options) {
    camera = SimulatedCamera::start(options);
    auto offer = camera->wait_for(CameraMessage::Kind::Offer, 30s);
    ASSERT_TRUE(offer) << "camera sent no offer";

    IceConfiguration ice{"stun://127.0.0.1:3478", {"turn://kvo-user:kvo-secret@127.0.0.1:3478"}};
    auto created = StreamingSession::create({}, "sess-m", "cam-m", ice, *body_sender, outgoing, offer->text,
                                            std::nullopt, io.get_executor());
    ASSERT_TRUE(created) << created.error().message();
    session = *created;
    g_signal_connect(session->webrtcbin(), "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer data) {
                       auto& order = *static_cast<PadOrder*>(data);
                       auto caps = GstPtr<GstCaps>::adopt(gst_pad_get_current_caps(pad));
                       const gchar* media =
                           caps ? gst_structure_get_string(gst_caps_get_structure(caps.get(), 0), "media") : nullptr;
                       std::lock_guard lock(order.mutex);
                       order.media.emplace_back(media ? media : "?");
                     }),
                     &pad_order);
    ASSERT_TRUE(session->start());
    ASSERT_TRUE(session->handle_set_sdp_offer_request("offer-corr", SetSdpOfferRequestParams{"offer", offer->text}));

    auto deadline = std::chrono::steady_clock::now() + 40s;
    while (std::chrono::steady_clock::now() < deadline) {
      pump();
      GstWebRTCICEConnectionState state;
      g_object_get(session->webrtcbin(), "ice-connection-state", &state, nullptr);
      if (answer &&
          (state == GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED || state == GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED))
        return;
    }
    FAIL() << "ICE did not connect";
  }

  // Moves records to the camera and camera messages to the session.
  void pump() {
    while (auto record = outgoing_receiver->try_receive()) {
      ASSERT_TRUE(record->data);
      auto data = nlohmann::json::parse(*record->data);
      if (data["method"] == "setSdpAnswer") {
        answer = record;
        camera->send_answer(data["params"]["sdp"]);
      } else if (data["method"] == "addIceCandidate" && data["type"] == "request") {
        local_candidates.push_back(*record);
        camera->send_candidate(data["params"]["candidate"], data["params"]["sdpMLineIndex"]);
      } else if (data["method"] == "addIceCandidate" && data["type"] == "response") {
        acknowledged.push_back(record->correlation_id);
      }
    }
    while (auto message = camera->next_message(20ms)) {
      ASSERT_NE(message->kind, CameraMessage::Kind::Error) << message->text;
      if (message->kind != CameraMessage::Kind::Candidate) continue;
      auto id = "camera-candidate-" + std::to_string(camera_candidates.size());
      camera_candidates.push_back(id);
      ASSERT_TRUE(session->handle_add_ice_candidate_request(
          id, AddIceCandidateRequestParams{message->text, message->sdp_m_line_index}));
    }
  }

  // Plays the pipeline and collects Matroska until `done` or the bound.
  std::string play_and_collect(const std::function<bool(const std::string&)>& done) {
    EXPECT_NE(gst_element_set_state(GST_ELEMENT(session->pipeline()), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    std::string bytes;
    for (auto deadline = std::chrono::steady_clock::now() + 40s;
         !done(bytes) && std::chrono::steady_clock::now() < deadline;) {
      pump();
      auto sample = GstPtr<GstSample>::adopt(gst_app_sink_try_pull_sample(session->app_sink(), 200 * GST_MSECOND));
      if (!sample) continue;
      GstBuffer* buffer = gst_sample_get_buffer(sample.get());
      GstMapInfo map;
      if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        bytes.append(reinterpret_cast<const char*>(map.data), map.size);
        gst_buffer_unmap(buffer, &map);
      }
    }
    return bytes;
  }

  std::string linked_chain(const char* chain) {
    auto filter = GstPtr<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(session->pipeline()), chain));
    if (!filter) return "<no chain>";
    auto sink = GstPtr<GstPad>::adopt(gst_element_get_static_pad(filter.get(), "sink"));
    auto peer = GstPtr<GstPad>::adopt(gst_pad_get_peer(sink.get()));
    if (!peer) return "<unlinked>";
    auto caps = GstPtr<GstCaps>::adopt(gst_pad_get_current_caps(peer.get()));
    if (!caps) return "<no caps>";
    const gchar* media = gst_structure_get_string(gst_caps_get_structure(caps.get(), 0), "media");
    return media ? media : "?";
  }

  template <class F>
  void for_each_by_factory(const char* factory, F f) {
    GstIteratorPtr it(gst_bin_iterate_all_by_element_factory_name(GST_BIN(session->pipeline()), factory));
    GValueHolder item;
    while (gst_iterator_next(it.get(), item.get()) == GST_ITERATOR_OK) {
      f(GST_ELEMENT(g_value_get_object(item.get())));
      g_value_reset(item.get());
    }
  }

  log::Capture capture;
  boost::asio::io_context io;
  std::optional<Sender<BodyGroup>> body_sender;
  std::optional<Receiver<BodyGroup>> body_receiver;
  OutgoingSender outgoing;
  std::optional<Receiver<SignalingServerMessage>> outgoing_receiver;
  std::unique_ptr<SimulatedCamera> camera;
  std::shared_ptr<StreamingSession> session;
  PadOrder pad_order;

  std::optional<SignalingServerMessage> answer;
  std::vector<SignalingServerMessage> local_candidates;
  std::vector<std::string> camera_candidates;
  std::vector<std::string> acknowledged;
};

bool contains(const std::string& bytes, const char* text) { return bytes.find(text) != std::string::npos; }

// Audio reaches the receiver before video (the camera holds video back), and
// still ends in the AAC chain: Matroska carries both tracks.
TEST_F(MediaSession, AudioFirstAacWithDataChannel) {
  ASSERT_NO_FATAL_FAILURE(connect({CameraOptions::Audio::Aac, true, 2000ms}));

  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->message_type, "signaling");
  EXPECT_EQ(answer->correlation_id, "offer-corr");
  EXPECT_EQ(answer->target_id, "cam-m");
  std::string sdp = nlohmann::json::parse(*answer->data)["params"]["sdp"];
  auto second_media = sdp.find("\r\nm=", sdp.find("m=video"));
  ASSERT_NE(second_media, std::string::npos);
  EXPECT_TRUE(sdp.substr(0, second_media + 2).ends_with(std::string(extmap_line) + "\r\n"));

  ASSERT_FALSE(local_candidates.empty());
  std::set<std::string> ids;
  for (const auto& c : local_candidates) {
    EXPECT_EQ(c.target_id, "cam-m");
    ids.insert(c.correlation_id);
  }
  EXPECT_EQ(ids.size(), local_candidates.size());
  pump();
  ASSERT_FALSE(camera_candidates.empty());
  EXPECT_EQ(acknowledged, camera_candidates);

  auto bytes = play_and_collect(
      [](const std::string& b) { return contains(b, "V_MPEG4/ISO/AVC") && contains(b, "A_AAC") && b.size() > 20000; });
  EXPECT_TRUE(contains(bytes, "V_MPEG4/ISO/AVC"));
  EXPECT_TRUE(contains(bytes, "A_AAC"));
  EXPECT_GT(bytes.size(), 20000u);
  {
    std::lock_guard lock(pad_order.mutex);
    ASSERT_FALSE(pad_order.media.empty());
    EXPECT_EQ(pad_order.media.front(), "audio");
  }
  EXPECT_EQ(linked_chain("video_rtp_caps"), "video");
  EXPECT_EQ(linked_chain("audio_rtp_caps"), "audio");
  EXPECT_TRUE(capture.find("No media chain", Level::Warn).empty());

  // Tuning as read back from webrtcbin's own elements.
  int jitterbuffers = 0, rtpsessions = 0;
  for_each_by_factory("rtpjitterbuffer", [&](GstElement* e) {
    ++jitterbuffers;
    gint delay = 0, period = 0;
    g_object_get(e, "rtx-delay", &delay, "rtx-retry-period", &period, nullptr);
    EXPECT_EQ(delay, 10);
    EXPECT_EQ(period, 200);
  });
  for_each_by_factory("rtpsession", [&](GstElement* e) {
    ++rtpsessions;
    gdouble bandwidth = 0;
    g_object_get(e, "bandwidth", &bandwidth, nullptr);
    EXPECT_DOUBLE_EQ(bandwidth, 1000000.0);
  });
  EXPECT_GE(jitterbuffers, 2);
  EXPECT_GE(rtpsessions, 1);
  GArray* transceivers = nullptr;
  g_signal_emit_by_name(session->webrtcbin(), "get-transceivers", &transceivers);
  ASSERT_TRUE(transceivers);
  EXPECT_EQ(transceivers->len, 2u);
  for (guint i = 0; i < transceivers->len; ++i) {
    gboolean nack = FALSE;
    g_object_get(g_array_index(transceivers, GstWebRTCRTPTransceiver*, i), "do-nack", &nack, nullptr);
    EXPECT_TRUE(nack);
  }
  g_array_unref(transceivers);

  capture.clear();
  session->log_all_stats();
  EXPECT_TRUE(wait_until(
      [&] { return !capture.find("<sess-m> - the_webrtcbin stats: application/x-webrtc-stats", Level::Debug).empty(); },
      10s));
  EXPECT_EQ(capture.find(" stats: (GstStructure) application/x-rtp-jitterbuffer-stats", Level::Debug).size(),
            static_cast<std::size_t>(jitterbuffers));
}

// Opus audio has no chain: the session is video-only, the Opus pad goes to
// a fakesink, and the video still flows over the shared transport.
TEST_F(MediaSession, OpusAudioGivesVideoOnly) {
  ASSERT_NO_FATAL_FAILURE(connect({CameraOptions::Audio::Opus, false, 0ms}));
  auto audio_chain = GstPtr<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(session->pipeline()), "audio_rtp_caps"));
  EXPECT_FALSE(audio_chain);

  bool opus_seen = false;
  auto bytes = play_and_collect([&](const std::string& b) {
    opus_seen = opus_seen || !capture.find("No media chain for pad", Level::Warn).empty();
    return opus_seen && contains(b, "V_MPEG4/ISO/AVC") && b.size() > 20000;
  });
  EXPECT_TRUE(contains(bytes, "V_MPEG4/ISO/AVC"));
  EXPECT_FALSE(contains(bytes, "A_AAC"));
  EXPECT_GT(bytes.size(), 20000u);
  auto warnings = capture.find("<sess-m> - No media chain for pad", Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].message.find("OPUS"), std::string::npos) << warnings[0].message;
  EXPECT_EQ(linked_chain("video_rtp_caps"), "video");
}

// Whatever else it logged, the session never shows TURN credentials.
TEST_F(MediaSession, NoLogLineShowsTurnCredentials) {
  ASSERT_NO_FATAL_FAILURE(connect({CameraOptions::Audio::None, false, 0ms}));
  ASSERT_TRUE(session->try_log_pipeline_structure());
  session->log_all_stats();
  std::this_thread::sleep_for(200ms);
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.message.find("kvo-secret"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("kvo-user"), std::string::npos) << r.message;
  }
}

}  // namespace
}  // namespace corvane
