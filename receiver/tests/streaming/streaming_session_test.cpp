// StreamingSession without a camera: launch text, creation, signal handlers
// called directly, the SDP answer path, statistics and the element tree.
#include "corvane/streaming/streaming_session.hpp"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/logging/logging.hpp"
#include "corvane/signaling/signaling_messages.hpp"
#include "kvo_testing/receive_blocking.hpp"
#include "kvo_testing/sdp_offer.hpp"
#include "kvo_testing/wait_until.hpp"
#include "streaming_session_internal.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using kvo_testing::wait_until;
using log::Level;
namespace ssd = streaming_session_detail;

// The offers here name no header extension: the answer keeps id 3.
constexpr const char* extmap_line =
    "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

using kvo_testing::sdp_offer;

const std::string aac_audio = "127 MPEG4-GENERIC/44100/1";

struct Fixture : ::testing::Test {
  Fixture() {
    auto [body_tx, body_rx] = make_channel<BodyGroup>();
    body_sender.emplace(std::move(body_tx));
    body_receiver.emplace(std::move(body_rx));
    auto [tx, rx] = make_channel<SignalingServerMessage>();
    outgoing = std::make_shared<Sender<SignalingServerMessage>>(std::move(tx));
    outgoing_receiver.emplace(std::move(rx));
  }

  Result<std::shared_ptr<StreamingSession>> create(const std::string& sdp,
                                                   const std::optional<GStreamerElementsConfiguration>& config = {},
                                                   IceConfiguration ice = {"stun://127.0.0.1:3478", {}}) {
    return StreamingSession::create({}, "sess-1", "cam-7", ice, *body_sender, outgoing, sdp, config, io.get_executor());
  }

  std::shared_ptr<StreamingSession> session(const std::string& sdp = sdp_offer(aac_audio)) {
    auto created = create(sdp);
    EXPECT_TRUE(created) << created.error().message();
    return created ? *created : nullptr;
  }

  std::optional<SignalingServerMessage> next_record(std::chrono::milliseconds timeout = 10s) {
    return kvo_testing::receive_blocking(*outgoing_receiver, timeout);
  }

  log::Capture capture;
  boost::asio::io_context io;
  std::optional<Sender<BodyGroup>> body_sender;
  std::optional<Receiver<BodyGroup>> body_receiver;
  OutgoingSender outgoing;
  std::optional<Receiver<SignalingServerMessage>> outgoing_receiver;
};

// ---------------------------------------------------------------------------
// Launch text and creation.

TEST(LaunchText, ChainsOneLineEachWithOptionalProperties) {
  const std::string video_line_start =
      "capsfilter name=video_rtp_caps caps=\"application/x-rtp,media=video,encoding-name=H264\""
      " ! rtph264depay source-info=true";
  const std::string audio_line =
      "capsfilter name=audio_rtp_caps caps=\"application/x-rtp,media=audio,encoding-name=MPEG4-GENERIC\""
      " ! rtpmp4gdepay ! aacparse ! matroska_muxer.\n";
  const std::string tail =
      "matroskamux name=matroska_muxer streamable=true ! tee name=the_tee\n"
      "the_tee. ! queue ! appsink name=my_sink\n";
  const std::string webrtcbin = "webrtcbin name=the_webrtcbin bundle-policy=max-bundle ice-transport-policy=all";

  struct Case {
    const char* name;
    bool audio;
    std::optional<GStreamerElementsConfiguration> config;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"audio, latency 0, request-keyframe false", true,
       GStreamerElementsConfiguration{WebRtcBinConfiguration{0}, RtpH264DepayConfiguration{false}},
       webrtcbin + " latency=0\n" + video_line_start + " request-keyframe=false ! h264parse ! matroska_muxer.\n" +
           audio_line + tail},
      {"no audio, no configuration", false, std::nullopt,
       webrtcbin + "\n" + video_line_start + " ! h264parse ! matroska_muxer.\n" + tail},
      {"sections without values", false,
       GStreamerElementsConfiguration{WebRtcBinConfiguration{}, RtpH264DepayConfiguration{}},
       webrtcbin + "\n" + video_line_start + " ! h264parse ! matroska_muxer.\n" + tail},
      {"latency 65535, request-keyframe true", false,
       GStreamerElementsConfiguration{WebRtcBinConfiguration{65535}, RtpH264DepayConfiguration{true}},
       webrtcbin + " latency=65535\n" + video_line_start + " request-keyframe=true ! h264parse ! matroska_muxer.\n" +
           tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ssd::build_launch_text(c.audio, c.config), c.expected);
  }
}

TEST_F(Fixture, CreateBuildsAudioChainOnlyForAacAudio) {
  struct Case {
    const char* name;
    std::string sdp;
    bool audio_chain;
  };
  // Opus first, AAC second: webrtcbin answers (and the camera sends) Opus.
  std::string opus_then_aac = sdp_offer("111 OPUS/48000/2");
  opus_then_aac.replace(opus_then_aac.find("SAVPF 111"), 9, "SAVPF 111 97");
  opus_then_aac.replace(opus_then_aac.find("a=mid:audio1"), 0, "a=rtpmap:97 MPEG4-GENERIC/44100/1\r\n");
  const std::vector<Case> cases = {
      {"video only", sdp_offer(), false},
      {"AAC audio", sdp_offer(aac_audio), true},
      {"AAC audio on payload 97, lowercase encoding name", sdp_offer("97 mpeg4-generic/48000/2"), true},
      {"Opus audio", sdp_offer("111 OPUS/48000/2"), false},
      {"Opus audio, then AAC", opus_then_aac, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    auto created = create(c.sdp);
    ASSERT_TRUE(created) << created.error().message();
    auto s = *created;
    auto audio = GstPtr<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(s->pipeline()), "audio_rtp_caps"));
    auto video = GstPtr<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(s->pipeline()), "video_rtp_caps"));
    EXPECT_EQ(static_cast<bool>(audio), c.audio_chain);
    EXPECT_TRUE(video);
    EXPECT_TRUE(GST_IS_APP_SINK(s->app_sink()));
    EXPECT_STREQ(GST_OBJECT_NAME(s->webrtcbin()), "the_webrtcbin");
    auto launch = capture.find("Launch GStreamer pipeline", Level::Info, "corvane::streaming_session");
    ASSERT_EQ(launch.size(), 1u);
    EXPECT_EQ(launch[0].message,
              "<sess-1> - Launch GStreamer pipeline:\n" + ssd::build_launch_text(c.audio_chain, std::nullopt));
  }
}

TEST_F(Fixture, EmptyOfferFailsAndBuildsNothing) {
  auto created = create("");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "Failed to parse buffer");
  EXPECT_FALSE(capture.contains("Launch GStreamer pipeline"));
}

// Nothing from the network is part of the launch text; the STUN URL only
// reaches the property, TURN URLs only the action signal, and neither is logged.
TEST_F(Fixture, IceServersReachWebrtcbinOnly) {
  {
    auto created = create(sdp_offer(), std::nullopt, {"stun://127.0.0.1:3478 ! fakesrc\n!", {}});
    ASSERT_TRUE(created) << created.error().message();
    auto launch = capture.find("Launch GStreamer pipeline");
    ASSERT_EQ(launch.size(), 1u);
    EXPECT_EQ(launch[0].message.find("fakesrc"), std::string::npos);
  }
  capture.clear();
  auto created = create(sdp_offer(), std::nullopt,
                        {"stun://127.0.0.1:3478", {"turn://kvo-user:kvo-secret@127.0.0.1:3478", "no scheme at all"}});
  ASSERT_TRUE(created) << created.error().message();
  GCharPtr stun;
  g_object_get((*created)->webrtcbin(), "stun-server", &stun, nullptr);
  ASSERT_TRUE(stun);
  EXPECT_STREQ(stun.get(), "stun://127.0.0.1:3478");

  auto refused = capture.find("add-turn-server result", Level::Warn);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].message, "<sess-1> - add-turn-server result: false");
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.message.find("kvo-secret"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("no scheme"), std::string::npos) << r.message;
  }
}

TEST_F(Fixture, StartStopAndDrop) {
  auto s = session();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->start());
  GstState state;
  gst_element_get_state(GST_ELEMENT(s->pipeline()), &state, nullptr, GST_CLOCK_TIME_NONE);
  EXPECT_EQ(state, GST_STATE_READY);

  ASSERT_TRUE(s->stop_pipeline());
  gst_element_get_state(GST_ELEMENT(s->pipeline()), &state, nullptr, GST_CLOCK_TIME_NONE);
  EXPECT_EQ(state, GST_STATE_NULL);
  EXPECT_EQ(capture.find("<sess-1> - Stop GStreamer pipeline", Level::Info).size(), 1u);

  EXPECT_FALSE(capture.contains("drop StreamingSession"));
  s.reset();
  EXPECT_EQ(capture.find("<sess-1> - drop StreamingSession", Level::Debug).size(), 1u);
}

// UPnP discovery per session leaks in libgssdp; the agent must not start it.
TEST_F(Fixture, IceAgentHasUpnpOff) {
  auto s = session();
  ASSERT_TRUE(s);
  auto ice = get_object_property<GObject>(s->webrtcbin(), "ice-agent");
  ASSERT_TRUE(ice);
  auto agent = get_object_property<GObject>(ice.get(), "agent");
  ASSERT_TRUE(agent);
  gboolean upnp = TRUE;
  g_object_get(agent.get(), "upnp", &upnp, nullptr);
  EXPECT_FALSE(upnp);
}

// ---------------------------------------------------------------------------
// The peer's DTLS certificate.

// A certificate as the DTLS elements make one, and its fingerprints as the
// openssl command line computes them ("AB:CD:...").
struct PeerCertificate {
  PeerCertificate() {
    auto dtlsdec = GstPtr<GstElement>::sink(gst_element_factory_make("dtlsdec", nullptr));
    gchar* raw = nullptr;
    g_object_get(dtlsdec.get(), "pem", &raw, nullptr);
    GCharPtr text(raw);
    pem = text ? text.get() : "";
    const auto path = std::filesystem::temp_directory_path() / ("kvo-peer-" + std::to_string(::getpid()) + ".pem");
    std::ofstream(path) << pem;
    sha256 = fingerprint(path, "sha256");
    sha1 = fingerprint(path, "sha1");
    std::filesystem::remove(path);
  }
  static std::string fingerprint(const std::filesystem::path& path, const char* hash) {
    std::string command = std::string("openssl x509 -noout -fingerprint -") + hash + " -in '" + path.string() + "'";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[256];
      while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
      ::pclose(pipe);
    }
    auto at = output.find('=');
    if (at == std::string::npos) return "";
    output = output.substr(at + 1);
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    return output;
  }
  std::string pem, sha256, sha1;
};

std::vector<CertificateFingerprint> fingerprints_in(const std::string& sdp) {
  GstSDPMessage* raw = nullptr;
  gst_sdp_message_new_from_text(sdp.c_str(), &raw);
  GstSdpMessagePtr message(raw);
  return ssd::offered_fingerprints(message.get());
}

TEST(OfferedFingerprints, FirstSectionElseSessionLevel) {
  const std::string offer = sdp_offer(aac_audio);
  const std::string head = offer.substr(0, offer.find("m=video"));
  const std::string video = offer.substr(offer.find("m=video"), offer.find("m=audio") - offer.find("m=video"));
  auto without_fingerprint = [](std::string section) {
    auto at = section.find("a=fingerprint:");
    return section.erase(at, section.find("\r\n", at) + 2 - at);
  };
  const std::string session_level =
      "a=fingerprint:SHA-1 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33\r\n";
  const CertificateFingerprint media_sha256{
      "sha-256", {0x7B, 0x87, 0x9E, 0x27, 0x1E, 0xB6, 0x2B, 0x1F, 0x06, 0x98, 0xC5, 0x11, 0x44, 0xF8, 0x84, 0xED,
                  0xE3, 0x4A, 0x3A, 0x99, 0xE1, 0x01, 0xC0, 0x80, 0x67, 0x33, 0x87, 0x16, 0x27, 0x05, 0x4A, 0xA2}};
  const CertificateFingerprint session_sha1{"sha-1", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99,
                                                      0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x11, 0x22, 0x33}};
  struct Case {
    const char* name;
    std::string sdp;
    std::vector<CertificateFingerprint> expected;
  };
  const std::vector<Case> cases = {
      {"media level", offer, {media_sha256}},
      {"media level over session level", head + session_level + video, {media_sha256}},
      {"session level", head + session_level + without_fingerprint(video), {session_sha1}},
      {"none", head + without_fingerprint(video), {}},
      {"malformed values left out",
       head + without_fingerprint(video) +
           "a=fingerprint:sha-256\r\na=fingerprint:sha-256 7B:8\r\n"
           "a=fingerprint:sha-256 7B;87\r\na=fingerprint:sha-256 GG:87\r\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fingerprints_in(c.sdp), c.expected);
  }
}

TEST(PeerCertificate, MatchesAFingerprintInTheHashItNames) {
  const PeerCertificate peer;
  ASSERT_FALSE(peer.pem.empty());
  ASSERT_EQ(peer.sha256.size(), 95u) << "openssl gave no fingerprint";
  std::string other_sha256 = "00";  // the DTLS elements share one generated certificate per process
  for (int i = 1; i < 32; ++i) other_sha256 += ":00";
  auto lower = [](std::string text) {
    for (auto& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
  };
  auto offered = [](std::initializer_list<std::string> values) {
    std::string sdp = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
    for (const auto& v : values) sdp += "a=fingerprint:" + v + "\r\n";
    return fingerprints_in(sdp);
  };
  struct Case {
    const char* name;
    std::vector<CertificateFingerprint> offered;
    std::string pem;
    std::string error;  // empty: matches
  };
  const std::vector<Case> cases = {
      {"sha-256", offered({"sha-256 " + peer.sha256}), peer.pem, ""},
      {"sha-256 in lower case", offered({"SHA-256 " + lower(peer.sha256)}), peer.pem, ""},
      {"sha-1", offered({"sha-1 " + peer.sha1}), peer.pem, ""},
      {"one of several", offered({"sha-256 " + other_sha256, "sha-1 " + peer.sha1}), peer.pem, ""},
      {"another certificate's", offered({"sha-256 " + other_sha256}), peer.pem,
       "the peer's certificate has sha-256 " + peer.sha256},
      {"no fingerprint", {}, peer.pem, "the offer names no fingerprint"},
      {"unknown hash function", offered({"sha-999 " + peer.sha256}), peer.pem,
       "the offer names no fingerprint with a known hash function"},
      {"no certificate", offered({"sha-256 " + peer.sha256}), "", "the peer presented no certificate"},
      {"unreadable certificate", offered({"sha-256 " + peer.sha256}), "-----BEGIN CERTIFICATE-----\nAAAA\n",
       "the peer's certificate cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = ssd::check_peer_certificate(c.pem, c.offered);
    if (c.error.empty())
      EXPECT_TRUE(checked) << checked.error().message();
    else
      EXPECT_EQ(checked ? "" : checked.error().message(), c.error);
  }
}

// ---------------------------------------------------------------------------
// Local candidates.

TEST_F(Fixture, LocalCandidatesBecomeAddIceCandidateRequests) {
  const std::string first = R"(candidate:1 1 UDP 2015363327 127.0.0.2 47639 typ host "quoted" \back)";
  const std::string second = "candidate:2 1 TCP 1015021823 127.0.0.2 9 typ host tcptype active";
  WeakOutgoingSender weak = outgoing;
  ASSERT_TRUE(ssd::on_ice_candidate_callback("sess-1", "cam-7", weak, nullptr, 0, first.c_str()));
  ASSERT_TRUE(ssd::on_ice_candidate_callback("sess-1", "cam-7", weak, nullptr, 1, second.c_str()));

  auto a = next_record(), b = next_record();
  ASSERT_TRUE(a && b);
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto* r : {&*a, &*b}) {
    EXPECT_EQ(r->message_type, "signaling");
    EXPECT_EQ(r->target_id, "cam-7");
    EXPECT_TRUE(std::regex_match(r->correlation_id, uuid_v4)) << r->correlation_id;
  }
  EXPECT_NE(a->correlation_id, b->correlation_id);

  std::string expected = R"({"apiVersion":"1.0","type":"request","method":"addIceCandidate","sessionId":"sess-1",)"
                         R"("params":{"candidate":)" +
                         nlohmann::json(first).dump() + R"(,"sdpMLineIndex":0}})";
  EXPECT_EQ(a->data, expected);
  auto second_json = nlohmann::json::parse(*b->data);
  EXPECT_EQ(second_json["params"]["candidate"], second);
  EXPECT_EQ(second_json["params"]["sdpMLineIndex"], 1);
}

TEST_F(Fixture, LocalCandidateFailsSoftlyWithoutConnection) {
  WeakOutgoingSender weak = outgoing;
  outgoing_receiver.reset();
  auto closed = ssd::on_ice_candidate_callback("sess-1", "cam-7", weak, nullptr, 0, "candidate:1");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "channel closed");

  outgoing.reset();
  auto gone = ssd::on_ice_candidate_callback("sess-1", "cam-7", weak, nullptr, 0, "candidate:1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "Signaling server connection is no longer available.");
}

// ---------------------------------------------------------------------------
// Pads, caps and key frames.

TEST(CapsIsRtpVideo, MatchesRtpVideoStructuresOnly) {
  struct Case {
    const char* caps;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"application/x-rtp,media=video,encoding-name=H264", true},
      {"application/x-rtp,media=audio,encoding-name=OPUS", false},
      {"application/x-rtp,media=(int)1", false},
      {"application/x-rtp", false},
      {"application/x-srtp,media=video", false},
      {"application/x-rtp,media=audio; application/x-rtp,media=video", true},
      {"application/x-rtp,media=Video", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caps);
    auto caps = GstPtr<GstCaps>::adopt(gst_caps_from_string(c.caps));
    ASSERT_TRUE(caps);
    EXPECT_EQ(ssd::caps_is_rtp_video(caps.get()), c.expected);
  }
}

// A source pad with fixed caps that counts the key-frame requests it receives.
struct TestPad {
  explicit TestPad(const char* caps_text, const char* name = "src") {
    pad = GstPtr<GstPad>::sink(gst_pad_new(name, GST_PAD_SRC));
    gst_pad_use_fixed_caps(pad.get());
    gst_pad_set_active(pad.get(), TRUE);
    if (caps_text) {
      auto caps = GstPtr<GstCaps>::adopt(gst_caps_from_string(caps_text));
      gst_pad_push_event(pad.get(), gst_event_new_stream_start("test"));
      gst_pad_set_caps(pad.get(), caps.get());
    }
    gst_pad_add_probe(
        pad.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        +[](GstPad*, GstPadProbeInfo* info, gpointer data) {
          GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
          if (gst_video_event_is_force_key_unit(event)) {
            GstClockTime running_time;
            gboolean all_headers = FALSE;
            guint count = 99;
            gst_video_event_parse_upstream_force_key_unit(event, &running_time, &all_headers, &count);
            if (running_time == GST_CLOCK_TIME_NONE && all_headers && count == 0) ++*static_cast<int*>(data);
          }
          return GST_PAD_PROBE_OK;
        },
        &key_frame_requests, nullptr);
  }
  GstPtr<GstPad> pad;
  int key_frame_requests = 0;
};

std::string peer_parent_name(GstPad* pad) {
  auto peer = GstPtr<GstPad>::adopt(gst_pad_get_peer(pad));
  if (!peer) return "<unlinked>";
  auto parent = GstPtr<GstElement>::adopt(gst_pad_get_parent_element(peer.get()));
  return parent ? GST_OBJECT_NAME(parent.get()) : "<no parent>";
}

// Pads are linked by caps, not arrival order or payload number: each medium
// reaches its own chain, anything else a fakesink; only video asks for a key frame.
TEST_F(Fixture, PadAddedLinksByCapsAndRequestsKeyFrameForVideo) {
  auto s = session(sdp_offer(aac_audio));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->start());

  struct Case {
    const char* name;
    const char* caps;
    std::string linked_to;  // element name, or "fakesink" for any fakesink
    int key_frames;
  };
  const std::vector<Case> cases = {
      {"audio first, payload 97",
       "application/x-rtp,media=audio,encoding-name=MPEG4-GENERIC,payload=97,clock-rate=44100", "audio_rtp_caps", 0},
      {"VP8 video", "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000", "fakesink", 1},
      {"H.264 video, payload 102", "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000",
       "video_rtp_caps", 1},
      {"second video", "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000", "fakesink", 1},
      {"opus audio", "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000", "fakesink", 0},
      {"no caps", nullptr, "fakesink", 0},
  };
  std::vector<std::unique_ptr<TestPad>> pads;  // stay linked: the second video pad finds the chain taken
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    auto& test = *pads.emplace_back(std::make_unique<TestPad>(c.caps));
    ASSERT_TRUE(ssd::pad_added_callback("sess-1", s->webrtcbin(), test.pad.get()));
    auto linked = peer_parent_name(test.pad.get());
    if (c.linked_to == "fakesink") {
      EXPECT_TRUE(linked.starts_with("fakesink")) << linked;
      EXPECT_EQ(capture.find("<sess-1> - No media chain for pad", Level::Warn).size(), 1u);
      auto sink = GstPtr<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(s->pipeline()), linked.c_str()));
      ASSERT_TRUE(sink);
      EXPECT_EQ(GST_STATE(sink.get()), GST_STATE_READY);
    } else {
      EXPECT_EQ(linked, c.linked_to);
      EXPECT_TRUE(capture.find("No media chain", Level::Warn).empty());
    }
    EXPECT_EQ(test.key_frame_requests, c.key_frames);
    EXPECT_EQ(capture.find("<sess-1> - Request video keyframe", Level::Debug).size(),
              static_cast<std::size_t>(c.key_frames));
  }
  for (auto& p : pads) gst_pad_unlink(p->pad.get(), GstPtr<GstPad>::adopt(gst_pad_get_peer(p->pad.get())).get());
  ASSERT_TRUE(s->stop_pipeline());
}

TEST(RequestVideoKeyframe, AsksEachVideoSourcePad) {
  auto element = GstPtr<GstElement>::sink(gst_bin_new("fake_webrtcbin"));
  TestPad video1("application/x-rtp,media=video,encoding-name=H264", "src_0");
  TestPad audio("application/x-rtp,media=audio,encoding-name=OPUS", "src_1");
  TestPad video2("application/x-rtp,media=video,encoding-name=VP8", "src_2");
  TestPad none(nullptr, "src_3");
  for (auto* p : {&video1, &audio, &video2, &none}) gst_element_add_pad(element.get(), p->pad.get());

  ssd::request_video_keyframe("sess-1", element.get());
  EXPECT_EQ(video1.key_frame_requests, 1);
  EXPECT_EQ(audio.key_frame_requests, 0);
  EXPECT_EQ(video2.key_frame_requests, 1);
  EXPECT_EQ(none.key_frame_requests, 0);
}

// ---------------------------------------------------------------------------
// Element tuning.

TEST_F(Fixture, DeepElementAddedTunesRtpElements) {
  auto rtpsession = GstPtr<GstElement>::sink(gst_element_factory_make("rtpsession", nullptr));
  auto jitterbuffer = GstPtr<GstElement>::sink(gst_element_factory_make("rtpjitterbuffer", nullptr));
  auto dtlsdec = GstPtr<GstElement>::sink(gst_element_factory_make("dtlsdec", nullptr));
  ASSERT_TRUE(rtpsession && jitterbuffer && dtlsdec);
  for (auto* e : {rtpsession.get(), jitterbuffer.get(), dtlsdec.get()})
    ssd::on_deep_element_added("sess-1", nullptr, nullptr, e);

  gdouble bandwidth = 0, rtcp_fraction = 0;
  guint64 rtcp_min_interval = 0, twcc_interval = 0;
  gint rr_bandwidth = 0;
  g_object_get(rtpsession.get(), "bandwidth", &bandwidth, "rtcp-min-interval", &rtcp_min_interval, "rtcp-fraction",
               &rtcp_fraction, "rtcp-rr-bandwidth", &rr_bandwidth, nullptr);
  EXPECT_DOUBLE_EQ(bandwidth, 1000000.0);
  EXPECT_EQ(rtcp_min_interval, 10'000'000u);
  EXPECT_DOUBLE_EQ(rtcp_fraction, 0.5);
  EXPECT_EQ(rr_bandwidth, 100000);
  auto internal = get_object_property<GObject>(rtpsession.get(), "internal-session");
  ASSERT_TRUE(internal);
  g_object_get(internal.get(), "twcc-feedback-interval", &twcc_interval, nullptr);
  EXPECT_EQ(twcc_interval, 100'000'000u);

  gint rtx_delay = 0, rtx_retry_timeout = 0, rtx_min_retry_timeout = 0, rtx_retry_period = 0;
  g_object_get(jitterbuffer.get(), "rtx-delay", &rtx_delay, "rtx-retry-timeout", &rtx_retry_timeout,
               "rtx-min-retry-timeout", &rtx_min_retry_timeout, "rtx-retry-period", &rtx_retry_period, nullptr);
  EXPECT_EQ(rtx_delay, 10);
  EXPECT_EQ(rtx_retry_timeout, 40);
  EXPECT_EQ(rtx_min_retry_timeout, 40);
  EXPECT_EQ(rtx_retry_period, 200);

  guint key_received = g_signal_lookup("on-key-received", G_OBJECT_TYPE(dtlsdec.get()));
  EXPECT_TRUE(g_signal_has_handler_pending(dtlsdec.get(), key_received, 0, FALSE));
  g_signal_emit(dtlsdec.get(), key_received, 0);
  EXPECT_EQ(capture.find("<sess-1> - on-key-received callback: [(GstDtlsDec)", Level::Debug).size(), 1u);

  EXPECT_TRUE(capture.find("Failed to get element", Level::Warn).empty());
  ssd::on_deep_element_added("sess-1", nullptr, nullptr, nullptr);
  EXPECT_EQ(capture.find("<sess-1> - Failed to get element: ", Level::Warn).size(), 1u);
}

// Stands in for rtpbin's handler of a new payload type, connected after
// ours: it counts who is inside and waits a while for the other stream.
struct PayloadTypeWitness {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};

  static void on_new_payload_type(GstElement*, guint, GstPad*, gpointer data) {
    auto* self = static_cast<PayloadTypeWitness*>(data);
    const int now = ++self->inside;
    int seen = self->most.load();
    while (now > seen && !self->most.compare_exchange_weak(seen, now)) {
    }
    wait_until([&] { return self->inside.load() == 2; }, 500ms);
    --self->inside;
  }
};

// Two streams' payload types found at once under one rtpbin are announced
// one after the other; those of another session's rtpbin are not held up.
TEST_F(Fixture, NewPayloadTypesUnderOneRtpbinAreAnnouncedOneAtATime) {
  struct Case {
    const char* name;
    bool same_bin;
    int most_at_once;
  };
  for (const auto& c : {Case{"same rtpbin", true, 1}, Case{"two rtpbins", false, 2}}) {
    SCOPED_TRACE(c.name);
    auto first_bin = GstPtr<GstElement>::sink(gst_bin_new(nullptr));
    auto second_bin = GstPtr<GstElement>::sink(gst_bin_new(nullptr));
    GstElement* bins[] = {first_bin.get(), c.same_bin ? first_bin.get() : second_bin.get()};
    PayloadTypeWitness witness;
    std::vector<GstPtr<GstElement>> demuxes;
    for (auto* bin : bins) {
      auto demux = GstPtr<GstElement>::sink(gst_element_factory_make("rtpptdemux", nullptr));
      ASSERT_TRUE(demux);
      ssd::on_deep_element_added("sess-1", nullptr, GST_BIN(bin), demux.get());
      g_signal_connect(demux.get(), "new-payload-type", G_CALLBACK(PayloadTypeWitness::on_new_payload_type), &witness);
      demuxes.push_back(std::move(demux));
    }
    std::vector<std::thread> streams;
    for (auto& demux : demuxes)
      streams.emplace_back([&demux] { g_signal_emit_by_name(demux.get(), "new-payload-type", 96u, nullptr); });
    for (auto& stream : streams) stream.join();
    EXPECT_EQ(witness.most.load(), c.most_at_once);
  }
}

// ---------------------------------------------------------------------------
// SDP answer and remote candidates.

GstSessionDescriptionPtr answer_description(const std::string& sdp_text) {
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new_from_text(sdp_text.c_str(), &sdp);
  return GstSessionDescriptionPtr(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp));
}

const std::string answer_text =
    "v=0\r\n"
    "o=- 1 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "a=extmap:3 urn:example:already-there\r\n"
    "a=mid:video0\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 127\r\n"
    "a=mid:audio1\r\n";

TEST_F(Fixture, LocalDescriptionGetsExtmapAndGoesOutAsSetSdpAnswer) {
  auto s = session();
  ASSERT_TRUE(s);
  auto answer = answer_description(answer_text);
  ASSERT_TRUE(s->handle_local_session_description("", answer.get()));

  auto record = next_record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->message_type, "signaling");
  EXPECT_EQ(record->correlation_id, "");
  EXPECT_EQ(record->target_id, "cam-7");
  ASSERT_TRUE(record->data);
  const std::string prefix =
      R"({"apiVersion":"1.0","type":"request","method":"setSdpAnswer","sessionId":"sess-1","params":{"type":"answer","sdp":"v=0\r\n)";
  EXPECT_EQ(record->data->substr(0, prefix.size()), prefix);
  EXPECT_EQ(record->data->find('\n'), std::string::npos);
  EXPECT_EQ(record->data->back(), '}');

  std::string sdp = nlohmann::json::parse(*record->data)["params"]["sdp"];
  auto video = sdp.find("m=video"), audio = sdp.find("m=audio");
  ASSERT_NE(audio, std::string::npos);
  std::string section = sdp.substr(video, audio - video);
  EXPECT_NE(section.find("a=extmap:3 urn:example:already-there\r\n"), std::string::npos);
  EXPECT_TRUE(section.ends_with(std::string(extmap_line) + "\r\n")) << section;
  EXPECT_EQ(sdp.find("extmap", audio), std::string::npos);
}

// The answer's id for transport-wide congestion control never collides with
// an extension of the offer: the offer's own id for it, else 3 when free,
// else the lowest free one.
TEST_F(Fixture, TransportCcIdFollowsTheOffer) {
  const std::string twcc = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
  auto with_extmaps = [](std::string sdp, const std::string& video, const std::string& audio = "") {
    sdp.insert(sdp.find("a=mid:video0"), video);
    if (!audio.empty()) sdp.insert(sdp.find("a=mid:audio1"), audio);
    return sdp;
  };
  std::string all_taken;
  for (int id = 1; id <= 14; ++id)
    all_taken += "a=extmap:" + std::to_string(id) + " urn:example:" + std::to_string(id) + "\r\n";
  struct Case {
    const char* name;
    std::string offer;
    std::optional<unsigned> expected;
  };
  const std::vector<Case> cases = {
      {"no extensions", sdp_offer(), 3},
      {"offer's own id, as a browser offers it",
       with_extmaps(sdp_offer(),
                    "a=extmap:1 urn:ietf:params:rtp-hdrext:toffset\r\n"
                    "a=extmap:3 urn:3gpp:video-orientation\r\n"
                    "a=extmap:4 " +
                        twcc + "\r\n"),
       4},
      {"offer's id with a direction and attributes",
       with_extmaps(sdp_offer(), "a=extmap:9/recvonly " + twcc + " x\r\n"), 9},
      {"offer's id in the audio section only",
       with_extmaps(sdp_offer(aac_audio), "a=extmap:1 urn:example:a\r\n", "a=extmap:2 " + twcc + "\r\n"), 2},
      {"3 free among taken ids",
       with_extmaps(sdp_offer(),
                    "a=extmap:1 urn:example:a\r\na=extmap:2/sendonly urn:example:b\r\n"
                    "a=extmap:4 urn:example:c\r\n"),
       3},
      {"3 taken: lowest free id, gaps filled",
       with_extmaps(sdp_offer(), "a=extmap:1 urn:example:a\r\na=extmap:3/sendonly urn:example:b\r\n"), 2},
      {"ids of every bundled section are taken",
       with_extmaps(sdp_offer(aac_audio), "a=extmap:1 urn:example:a\r\n", "a=extmap:3 urn:example:b\r\n"), 2},
      {"two-byte ids leave 1 to 14 free", with_extmaps(sdp_offer(), "a=extmap:15 urn:example:a\r\n"), 3},
      {"1 to 14 all taken", with_extmaps(sdp_offer(), all_taken), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = GstSdpMessagePtr();
    {
      GstSDPMessage* raw = nullptr;
      ASSERT_EQ(gst_sdp_message_new_from_text(c.offer.c_str(), &raw), GST_SDP_OK);
      parsed.reset(raw);
    }
    EXPECT_EQ(ssd::transport_cc_extmap_id(parsed.get()), c.expected);

    // The session answers with that id, after the section's own attributes.
    auto created = create(c.offer);
    ASSERT_TRUE(created) << created.error().message();
    auto answer = answer_description(answer_text);
    ASSERT_TRUE((*created)->handle_local_session_description("", answer.get()));
    auto record = next_record();
    ASSERT_TRUE(record && record->data);
    std::string sdp = nlohmann::json::parse(*record->data)["params"]["sdp"];
    std::string section = sdp.substr(0, sdp.find("m=audio"));
    if (c.expected)
      EXPECT_TRUE(section.ends_with("a=extmap:" + std::to_string(*c.expected) + " " + twcc + "\r\n")) << section;
    else
      EXPECT_EQ(sdp.find(twcc), std::string::npos) << sdp;
  }
}

// A data channel's section may come first; the extension goes on the first
// RTP section after it.
TEST_F(Fixture, ExtmapSkipsADataChannelSectionThatComesFirst) {
  auto s = session();
  ASSERT_TRUE(s);
  auto answer = answer_description(
      "v=0\r\n"
      "o=- 1 0 IN IP4 0.0.0.0\r\n"
      "s=-\r\n"
      "t=0 0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "a=mid:application0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
      "a=mid:video1\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 127\r\n"
      "a=mid:audio2\r\n");
  ASSERT_TRUE(s->handle_local_session_description("", answer.get()));
  auto record = next_record();
  ASSERT_TRUE(record && record->data);
  std::string sdp = nlohmann::json::parse(*record->data)["params"]["sdp"];
  auto video = sdp.find("m=video"), audio = sdp.find("m=audio");
  ASSERT_NE(audio, std::string::npos);
  EXPECT_EQ(sdp.substr(0, video).find("extmap"), std::string::npos) << sdp;
  EXPECT_TRUE(sdp.substr(video, audio - video).ends_with(std::string(extmap_line) + "\r\n")) << sdp;
  EXPECT_EQ(sdp.find("extmap", audio), std::string::npos) << sdp;
}

TEST_F(Fixture, LocalDescriptionFailuresAndLostConnection) {
  auto s = session();
  ASSERT_TRUE(s);
  auto no_media = answer_description("v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n");
  auto result = s->handle_local_session_description("c", no_media.get());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Failed to get video SDP data.");
  EXPECT_FALSE(capture.contains("set-local-description"));

  auto answer = answer_description(answer_text);
  outgoing_receiver.reset();
  result = s->handle_local_session_description("c", answer.get());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "channel closed");

  outgoing.reset();
  result = s->handle_local_session_description("c", answer.get());
  EXPECT_TRUE(result);
  EXPECT_EQ(capture.find("<sess-1> - Cannot send SDP answer to peer", Level::Warn).size(), 1u);
}

TEST_F(Fixture, CreateAnswerOutcomes) {
  auto s = session();
  ASSERT_TRUE(s);
  auto answer = answer_description(answer_text);
  GstStructurePtr with_answer(gst_structure_new("application/x-gst-promise", "answer",
                                                GST_TYPE_WEBRTC_SESSION_DESCRIPTION, answer.get(), nullptr));
  GstStructurePtr with_error(gst_structure_new("application/x-gst-promise", "error", G_TYPE_STRING, "no", nullptr));
  GstStructurePtr wrong_type(gst_structure_new("application/x-gst-promise", "answer", G_TYPE_STRING, "x", nullptr));

  struct Case {
    const char* name;
    PromiseOutcome outcome;
    bool session_alive;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"interrupted", std::unexpected(GST_PROMISE_RESULT_INTERRUPTED), true,
       "Failed to create SDP answer: Interrupted"},
      {"expired", std::unexpected(GST_PROMISE_RESULT_EXPIRED), true, "Failed to create SDP answer: Expired"},
      {"pending", std::unexpected(GST_PROMISE_RESULT_PENDING), true, "Failed to create SDP answer: Other(Pending)"},
      {"no structure", PromiseOutcome(nullptr), true, "Failed to get GStreamer structure."},
      {"error reply", PromiseOutcome(with_error.get()), true, "structure field 'answer' not found"},
      {"wrong type", PromiseOutcome(wrong_type.get()), true,
       "structure field 'answer' has the wrong type: expected GstWebRTCSessionDescription, found gchararray"},
      {"session gone", PromiseOutcome(with_answer.get()), false, "Streaming session is no longer available."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::weak_ptr<StreamingSession> weak = c.session_alive ? std::weak_ptr(s) : std::weak_ptr<StreamingSession>();
    auto result = ssd::on_create_answer_callback("sess-1", weak, "corr", c.outcome);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
  }
  EXPECT_FALSE(outgoing_receiver->try_receive());

  ASSERT_TRUE(ssd::on_create_answer_callback("sess-1", s, "corr", PromiseOutcome(with_answer.get())));
  auto record = next_record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->correlation_id, "corr");
}

// The offer path end to end inside one webrtcbin: any params type is taken
// as an offer and webrtcbin's answer reaches the outgoing queue.
TEST_F(Fixture, OfferIsAnsweredThroughThePromise) {
  auto s = session(sdp_offer(aac_audio));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->start());

  auto empty = s->handle_set_sdp_offer_request("corr-0", SetSdpOfferRequestParams{"offer", ""});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Failed to parse buffer");
  EXPECT_FALSE(capture.contains("set-remote-description"));

  ASSERT_TRUE(s->handle_set_sdp_offer_request("corr-1", SetSdpOfferRequestParams{"answer", sdp_offer(aac_audio)}));
  std::optional<SignalingServerMessage> answer;
  wait_until(
      [&] {
        auto record = next_record(1s);
        if (record && record->data && record->data->find("setSdpAnswer") != std::string::npos) answer = record;
        return answer.has_value();
      },
      20s);
  ASSERT_TRUE(answer) << "no setSdpAnswer";
  EXPECT_EQ(answer->correlation_id, "corr-1");
  std::string sdp = nlohmann::json::parse(*answer->data)["params"]["sdp"];
  auto audio = sdp.find("m=audio");
  ASSERT_NE(audio, std::string::npos);
  EXPECT_TRUE(sdp.substr(0, audio).ends_with(std::string(extmap_line) + "\r\n"));
  EXPECT_TRUE(capture.find("Failed to handle create-answer callback").empty());
  ASSERT_TRUE(s->stop_pipeline());
}

// A session stopped while it negotiates calls webrtcbin no more, and a
// pull loop waiting for the DTLS verdict is told the peer failed.
TEST_F(Fixture, StopEndsNegotiationAndThePeerCheck) {
  auto s = session(sdp_offer(aac_audio));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->start());
  ASSERT_EQ(s->peer_certificate_check()->verdict(), PeerCertificateCheck::Verdict::Pending);
  ASSERT_TRUE(s->stop_pipeline());
  EXPECT_EQ(s->peer_certificate_check()->verdict(), PeerCertificateCheck::Verdict::Failed);

  EXPECT_TRUE(s->handle_set_sdp_offer_request("corr-1", SetSdpOfferRequestParams{"offer", sdp_offer(aac_audio)}));
  EXPECT_FALSE(capture.contains("webrtcbin set-remote-description"));
  EXPECT_FALSE(capture.contains("webrtcbin create-answer"));
  EXPECT_FALSE(next_record(500ms)) << "no answer for a stopped session";
  auto answer = answer_description(answer_text);
  GstStructurePtr reply(gst_structure_new("application/x-gst-promise", "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                                          answer.get(), nullptr));
  EXPECT_TRUE(ssd::on_create_answer_callback("sess-1", s, "corr-1", PromiseOutcome(reply.get())));
  EXPECT_FALSE(capture.contains("webrtcbin set-local-description"));
}

TEST_F(Fixture, RemoteCandidatesAreAcknowledged) {
  auto s = session();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->start());
  ASSERT_TRUE(s->handle_add_ice_candidate_request("cand-1", AddIceCandidateRequestParams{"", 4294967295u}));
  EXPECT_EQ(capture.find("<sess-1> - candidate: , sdpMLineIndex: 4294967295", Level::Debug).size(), 1u);
  auto record = next_record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->message_type, "signaling");
  EXPECT_EQ(record->correlation_id, "cand-1");
  EXPECT_EQ(record->target_id, "cam-7");
  EXPECT_EQ(record->data,
            R"({"apiVersion":"1.0","type":"response","method":"addIceCandidate","sessionId":"sess-1","data":{}})");

  outgoing_receiver.reset();
  auto closed = s->handle_add_ice_candidate_request("cand-2", AddIceCandidateRequestParams{"candidate:x", 0});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "channel closed");
  outgoing.reset();
  auto gone = s->handle_add_ice_candidate_request("cand-3", AddIceCandidateRequestParams{"candidate:x", 0});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(),
            "Failed to send ICE candidate: Signaling server connection is no longer available.");
  ASSERT_TRUE(s->stop_pipeline());
}

// ---------------------------------------------------------------------------
// Statistics and the element tree.

TEST(ElementTree, DepthFirstTwoBlanksPerLevel) {
  log::Capture capture;
  auto top = GstPtr<GstElement>::sink(gst_pipeline_new("top"));
  GstElement* middle = gst_bin_new("middle");
  GstElement* inner = gst_bin_new("inner");
  GstElement* leaf = gst_element_factory_make("identity", "leaf");
  // A type no factory was ever registered for.
  static GType bare_type = g_type_register_static_simple(GST_TYPE_BIN, "KvoTestBareBin", sizeof(GstBinClass), nullptr,
                                                         sizeof(GstBin), nullptr, GTypeFlags(0));
  auto* bare = GST_ELEMENT(g_object_new(bare_type, "name", "bare", nullptr));
  gst_bin_add(GST_BIN(inner), leaf);
  gst_bin_add(GST_BIN(middle), inner);
  gst_bin_add(GST_BIN(top.get()), middle);
  gst_bin_add(GST_BIN(top.get()), bare);

  ssd::log_element_and_children(top.get(), 0);
  std::vector<std::string> lines;
  for (const auto& r : capture.records())
    if (r.level == Level::Debug && r.target == "corvane::streaming_session") lines.push_back(r.message);
  const std::vector<std::string> expected = {"top [pipeline]", "  bare []", "  middle [bin]", "    inner [bin]",
                                             "      leaf [identity]"};
  EXPECT_EQ(lines, expected);
}

TEST_F(Fixture, PipelineStructureIsLoggedOnce) {
  auto s = session();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->try_log_pipeline_structure());
  ASSERT_TRUE(s->try_log_pipeline_structure());
  EXPECT_EQ(capture.find("  the_webrtcbin [webrtcbin]", Level::Debug).size(), 1u);
  EXPECT_EQ(capture.find("  my_sink [appsink]", Level::Debug).size(), 1u);
}

TEST_F(Fixture, StatisticsOfRtpElementsAndWebrtcbin) {
  auto s = session();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->start());
  EXPECT_TRUE(s->log_jitter_buffer_stats());
  EXPECT_TRUE(s->log_rtp_session_stats());
  EXPECT_TRUE(capture.find(" stats: ").empty());  // no RTP element before the offer

  // The remote offer makes webrtcbin create its RTP sessions.
  ASSERT_TRUE(s->handle_set_sdp_offer_request("corr", SetSdpOfferRequestParams{"offer", sdp_offer()}));
  // A pass that meets webrtcbin adding its elements ends in Resync; the next
  // pass goes on.
  bool logged = false;
  wait_until(
      [&] {
        capture.clear();
        logged = s->log_rtp_session_stats().has_value();
        return logged && !capture.find(" stats: ").empty();
      },
      10s);
  ASSERT_TRUE(logged);
  auto lines = capture.find(" stats: ", Level::Debug);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_match(
      lines[0].message,
      std::regex(R"(<sess-1> - rtpsession\d+ stats: \(GstStructure\) application/x-rtp-session-stats.*)")))
      << lines[0].message;

  capture.clear();
  s->log_all_stats();
  EXPECT_TRUE(wait_until(
      [&] { return !capture.find("<sess-1> - the_webrtcbin stats: application/x-webrtc-stats", Level::Debug).empty(); },
      10s));
  EXPECT_FALSE(capture.find("<sess-1> - rtpsession").empty());
  ASSERT_TRUE(s->stop_pipeline());
}

// The statistics task passes at once and holds no reference through its
// wait: a session whose other owners let go goes at once, and the task ends
// without another pass.
TEST_F(Fixture, PeriodicStatisticsDoNotHoldTheSessionThroughTheWait) {
  auto s = session();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->start());
  ASSERT_TRUE(s->handle_set_sdp_offer_request("corr", SetSdpOfferRequestParams{"offer", sdp_offer()}));
  wait_until(
      [&] {
        auto it = GstIteratorPtr(gst_bin_iterate_all_by_element_factory_name(GST_BIN(s->pipeline()), "rtpsession"));
        GValueHolder item;
        return gst_iterator_next(it.get(), item.get()) == GST_ITERATOR_OK;
      },
      10s);
  capture.clear();

  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  ssd::log_periodic_stats(s, 1s);
  wait_until([&] { return !capture.find(" stats: ").empty(); }, 10s);
  const auto passes = capture.find("rtpsession").size();
  EXPECT_GT(passes, 0u);
  // A stopped session's elements are not read again: the pipeline goes down under them.
  ASSERT_TRUE(s->stop_pipeline());
  capture.clear();
  s->log_element_stats();
  EXPECT_TRUE(capture.find("rtpsession").empty());
  std::weak_ptr<StreamingSession> weak = s;
  s.reset();
  // The task holds no reference through its wait: the session goes before the next pass.
  EXPECT_TRUE(wait_until([&] { return weak.expired(); }, 10s));
  EXPECT_EQ(capture.find("<sess-1> - drop StreamingSession").size(), 1u);
  EXPECT_TRUE(capture.find("rtpsession").empty());  // no pass after the stop
  work.reset();
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace corvane
