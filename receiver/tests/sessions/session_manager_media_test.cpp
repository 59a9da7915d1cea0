// Whole receive sessions against simulated cameras: a SessionManager fed
// with the texts of a scripted relay streams Matroska into the response
// body, and each end of a session tears it down.
//
// KVO_STREAM_SECONDS sets how long each stream is read (default 10).
#include "corvane/sessions/session_manager.hpp"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>

#include <gtest/gtest.h>

#include "corvane/logging/logging.hpp"
#include "kvo_testing/receive_blocking.hpp"
#include "kvo_testing/sanitizers.hpp"
#include "session_manager_relay.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using kvo_testing::CameraOptions;

std::chrono::seconds stream_duration() {
  const char* text = std::getenv("KVO_STREAM_SECONDS");
  return std::chrono::seconds(text ? std::max(1, std::atoi(text)) : 10);
}

class SessionMediaTest : public ::testing::Test {
 protected:
  static SessionPlaybackSettings settings() {
    SessionPlaybackSettings s = short_playback_settings();
    s.dtls_handshake_timeout = 2s;  // within the pull time-out, which would end a broken session first
    return s;
  }

  std::unique_ptr<BodyReader> take_body(Receiver<HttpResponse>& response) {
    auto delivered = kvo_testing::receive_blocking(response, 60s);
    if (!delivered) return nullptr;
    EXPECT_EQ(delivered->status, 200u);
    auto* body = std::get_if<std::unique_ptr<ResponseBody>>(&delivered->body);
    if (!body || !*body) return nullptr;
    return std::make_unique<BodyReader>(runtime.executor(), std::move(*body));
  }

  bool registered(const std::string& session_id) {
    return (*SessionManagerInternals::active_sessions(*manager).read())->contains(session_id) ||
           (*SessionManagerInternals::initialized_sessions(*manager).read())->contains(session_id);
  }

  std::size_t count(std::string_view needle) { return capture.find(needle).size(); }

  // Once every owner has let go (the statistics task last, after its wait).
  bool session_freed(const std::string& session_id) {
    return wait_until([&] { return count("<" + session_id + "> - drop StreamingSession") == 1; }, 15s);
  }

  log::Capture capture;
  kvo_testing::TestRuntime runtime{4};
  RelayedManager relayed{runtime.executor(), settings()};
  std::shared_ptr<SessionManager>& manager = relayed.manager;
  ScriptedRelay& relay = relayed.relay;
};

struct StreamCase {
  const char* name;
  CameraOptions camera;
  std::vector<std::string> codecs;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class SessionStreamTest : public SessionMediaTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(SessionStreamTest, BodyIsMatroskaUntilDroppedThenTheSessionIsGone) {
  const auto& param = GetParam();
  auto response = relay.start_session("s1", param.camera);
  auto reader = take_body(response);
  ASSERT_TRUE(reader);

  ASSERT_TRUE(wait_until([&] { return reader->bytes() > 0; }, 30s)) << "no media reached the body";
  EXPECT_EQ(count("<s1> - Set pipeline state Playing"), 1u);
  EXPECT_EQ(count("<s1> - The peer's certificate matches the offered fingerprint"), 1u);
  std::this_thread::sleep_for(stream_duration());
  const auto chunks = reader->chunks();
  EXPECT_GT(chunks, 10u);
  EXPECT_FALSE(reader->ended());

  reader->drop();
  EXPECT_EQ(count("<s1> - Stop GStreamer pipeline"), 1u);
  EXPECT_FALSE(registered("s1"));
  EXPECT_EQ(probe_codecs(reader->data(), param.name), param.codecs);
  EXPECT_TRUE(session_freed("s1"));
}

INSTANTIATE_TEST_SUITE_P(
    Offers, SessionStreamTest,
    ::testing::Values(StreamCase{"DataChannelAndAac", {CameraOptions::Audio::Aac, true}, {"aac", "h264"}},
                      StreamCase{"NoDataChannelAndAac", {CameraOptions::Audio::Aac, false}, {"aac", "h264"}},
                      StreamCase{"NoDataChannelVideoOnly", {CameraOptions::Audio::None, false}, {"h264"}},
                      // Other dynamic payload numbers, as a browser or another camera stack picks them.
                      StreamCase{"Payloads102And97",
                                 {.audio = CameraOptions::Audio::Aac, .video_payload = 102, .audio_payload = 97},
                                 {"aac", "h264"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A peer whose DTLS certificate is not the one the offer names, or whose
// handshake breaks, gets no byte to the client; its session ends like one
// whose ICE failed.
struct RefusedPeerCase {
  const char* name;
  CameraOptions camera;
  const char* warning;
};

void PrintTo(const RefusedPeerCase& c, std::ostream* os) { *os << c.name; }

class RefusedPeerTest : public SessionMediaTest, public ::testing::WithParamInterface<RefusedPeerCase> {};

TEST_P(RefusedPeerTest, NoMediaAndTheSessionEnds) {
  relay.camera_errors_expected = GetParam().camera.passive_answer;
  auto response = relay.start_session("s1", GetParam().camera);
  auto reader = take_body(response);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(wait_until([&] { return capture.find(GetParam().warning, log::Level::Warn).size() == 1; }, 60s))
      << "no WARN " << GetParam().warning;
  EXPECT_TRUE(wait_until([&] { return !registered("s1"); }, 10s));
  EXPECT_EQ(count("<s1> - Stop GStreamer pipeline"), 1u);
  EXPECT_TRUE(session_freed("s1"));
  EXPECT_TRUE(wait_until([&] { return reader->ended(); }, 10s));
  EXPECT_EQ(reader->bytes(), 0u);
  EXPECT_EQ(count("<s1> - The peer's certificate matches"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, RefusedPeerTest,
    ::testing::Values(RefusedPeerCase{"ForeignFingerprint",
                                      {.audio = CameraOptions::Audio::Aac, .foreign_fingerprint = true},
                                      "<s1> - The peer's certificate does not match the offered fingerprint: "
                                      "the peer's certificate has sha-256 "},
                      // Both ends take the client's part: the camera gives up, ours waits.
                      RefusedPeerCase{"FailedHandshake",
                                      {.audio = CameraOptions::Audio::None, .passive_answer = true},
                                      "<s1> - The DTLS handshake with the peer failed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionMediaTest, AnswerResponseAfterIceConnectedStillPlays) {
  auto response = relay.start_session("s1", {CameraOptions::Audio::None, false}, true);
  auto reader = take_body(response);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(wait_until([&] { return count("<s1> - setSdpAnswer received") == 1; }, 30s));
  EXPECT_TRUE(wait_until([&] { return reader->bytes() > 0; }, 30s)) << "a state reached before the watch began";
  EXPECT_EQ(count("<s1> - Set pipeline state Playing"), 1u);
  reader->drop();
  EXPECT_TRUE(session_freed("s1"));
}

TEST_F(SessionMediaTest, CameraThatStopsSendingEndsTheSessionAfterThePullTimeOut) {
  auto response = relay.start_session("s1", {CameraOptions::Audio::Aac, true});
  auto reader = take_body(response);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(wait_until([&] { return reader->bytes() > 0; }, 30s));

  relay.stop_camera("s1");
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return count("<s1> - Sample reading ended") == 1; }, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, 2s) << "not before the pull time-out";
  EXPECT_TRUE(wait_until([&] { return !registered("s1"); }, 10s));
  EXPECT_EQ(count("<s1> - Stop GStreamer pipeline"), 1u);
  // Every owner lets go in turn; the body then ends by itself.
  EXPECT_TRUE(wait_until([&] { return reader->ended(); }, 30s));
  EXPECT_TRUE(reader->ended_by_itself());
  EXPECT_EQ(count("<s1> - Stop GStreamer pipeline"), 1u);
  EXPECT_TRUE(session_freed("s1"));
}

TEST_F(SessionMediaTest, FailedIceStateEndsAPlayingSession) {
  auto response = relay.start_session("s1", {CameraOptions::Audio::None, false});
  auto reader = take_body(response);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(wait_until([&] { return reader->bytes() > 0; }, 30s));

  auto session = manager->try_get_streaming_session("s1").value();
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->handle_ice_connection_state(GST_WEBRTC_ICE_CONNECTION_STATE_FAILED));
  session.reset();
  EXPECT_FALSE(registered("s1"));
  EXPECT_EQ(count("<s1> - Stop GStreamer pipeline"), 1u);
  // The stopped pipeline ends the pull loop, whose own removal finds nothing.
  EXPECT_TRUE(wait_until([&] { return count("<s1> - Sample reading ended") == 1; }, 10s));
  EXPECT_TRUE(wait_until([&] { return reader->ended(); }, 30s));
  EXPECT_EQ(count("<s1> - Stop GStreamer pipeline"), 1u);
  EXPECT_TRUE(session_freed("s1"));
}

TEST_F(SessionMediaTest, ClientThatStopsReadingIsDroppedPastTheBacklogBound) {
  auto small = settings();
  small.max_queued_body_bytes = 64 * 1024;
  auto [sender, receiver] = make_channel<SignalingServerMessage>();
  auto bounded = SessionManager::create(std::make_shared<Sender<SignalingServerMessage>>(std::move(sender)),
                                        runtime.executor(), small);
  ScriptedRelay bounded_relay{bounded, std::move(receiver)};

  auto response = bounded_relay.start_session("s1", {CameraOptions::Audio::Aac, false});
  auto delivered = kvo_testing::receive_blocking(response, 60s);
  ASSERT_TRUE(delivered);
  auto body = std::move(std::get<std::unique_ptr<ResponseBody>>(delivered->body));

  // Nobody reads the body.
  ASSERT_TRUE(wait_until([&] { return count("<s1> - HTTP client is not reading: ") == 1; }, 60s));
  EXPECT_EQ(capture.find("<s1> - HTTP client is not reading: ", log::Level::Warn).size(), 1u);
  EXPECT_TRUE(wait_until(
      [&] {
        return (*SessionManagerInternals::active_sessions(*bounded).read())->empty() &&
               (*SessionManagerInternals::initialized_sessions(*bounded).read())->empty();
      },
      10s));
  EXPECT_EQ(count("<s1> - Stop GStreamer pipeline"), 1u);
  EXPECT_EQ(body->try_next(), std::nullopt) << "what was queued is given up";

  BodyReader reader(runtime.executor(), std::move(body));
  EXPECT_TRUE(wait_until([&] { return reader.ended_by_itself(); }, 10s));
  EXPECT_EQ(count("<s1> - Stop GStreamer pipeline"), 1u);
  EXPECT_TRUE(session_freed("s1"));
}

// ---------------------------------------------------------------------------
// The first seconds of a stream.

// Counts the buffers that reach the muxer without a timestamp (the muxer
// drops those: "Invalid buffer timestamp; dropping buffer").
class MuxerInputWatch {
 public:
  explicit MuxerInputWatch(GstPipeline* pipeline) : untimed_(std::make_shared<std::atomic<int>>(0)) {
    auto muxer = GstPtr<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline), "matroska_muxer"));
    if (!muxer) return;
    gst_element_foreach_sink_pad(
        muxer.get(),
        +[](GstElement*, GstPad* pad, gpointer data) -> gboolean {
          auto* untimed = static_cast<std::shared_ptr<std::atomic<int>>*>(data);
          gst_pad_add_probe(
              pad, GST_PAD_PROBE_TYPE_BUFFER,
              +[](GstPad*, GstPadProbeInfo* info, gpointer counter) {
                if (!GST_BUFFER_PTS_IS_VALID(GST_PAD_PROBE_INFO_BUFFER(info)))
                  (*static_cast<std::shared_ptr<std::atomic<int>>*>(counter))->fetch_add(1);
                return GST_PAD_PROBE_OK;
              },
              new std::shared_ptr<std::atomic<int>>(*untimed),
              +[](gpointer counter) { delete static_cast<std::shared_ptr<std::atomic<int>>*>(counter); });
          return TRUE;
        },
        &untimed_);
  }
  int untimed() const { return untimed_->load(); }

 private:
  std::shared_ptr<std::atomic<int>> untimed_;
};

// One track's first seconds: packets, and those whose timestamp repeats or
// goes back.
struct TrackStart {
  std::size_t packets = 0;
  std::size_t not_increasing = 0;
};

TrackStart track_start(const std::vector<ProbedPacket>& packets, const std::string& codec, double seconds) {
  TrackStart start;
  std::optional<double> first, last;
  for (const auto& packet : packets) {
    if (packet.codec != codec) continue;
    if (!first) first = packet.pts;
    if (packet.pts >= *first + seconds) break;
    ++start.packets;
    if (last && packet.pts <= *last) ++start.not_increasing;
    last = packet.pts;
  }
  return start;
}

// The camera sends what it queued until DTLS was up in one burst, or (as on
// a busy host) over longer than the jitter buffer's latency; the body still
// starts with evenly timed media, none of it dropped by the muxer.
struct QueuedMediaCase {
  const char* name;
  int slow_queue;
};

void PrintTo(const QueuedMediaCase& c, std::ostream* os) { *os << c.name; }

class QueuedMediaTest : public SessionMediaTest, public ::testing::WithParamInterface<QueuedMediaCase> {
 protected:
  // A queue that comes slowly holds a jitter buffer's first buffer for up to
  // a few seconds: more than the short pull time-out leaves after DTLS under
  // the sanitizers.
  static SessionPlaybackSettings patient_settings() {
    auto s = settings();
    s.pull_timeout = 10s;
    return s;
  }
  RelayedManager patient_manager{runtime.executor(), patient_settings()};
  std::shared_ptr<SessionManager>& patient = patient_manager.manager;
  ScriptedRelay& patient_relay = patient_manager.relay;
};

TEST_P(QueuedMediaTest, MediaQueuedBeforeDtlsStartsTheBodyEvenlyTimed) {
  constexpr int fps = 30;
  const auto begun = std::chrono::steady_clock::now();
  auto response = patient_relay.start_session(
      "s1", {.audio = CameraOptions::Audio::Aac, .fps = fps, .slow_queue = GetParam().slow_queue});
  auto reader = take_body(response);
  ASSERT_TRUE(reader);
  auto session = patient->try_get_streaming_session("s1").value();
  ASSERT_TRUE(session);
  MuxerInputWatch watch(session->pipeline());
  session.reset();
  ASSERT_TRUE(wait_until([&] { return reader->bytes() > 0; }, 30s));
  const auto first_byte =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
  std::this_thread::sleep_for(5s);
  reader->drop();

  const auto packets = probe_packets(reader->data(), "burst");
  const auto video = track_start(packets, "h264", 3.0);
  const auto audio = track_start(packets, "aac", 3.0);
  const auto audio_first_second = track_start(packets, "aac", 1.0);
  std::cout << "first byte after " << first_byte.count() << " ms; first 3 s: " << video.packets << " frames ("
            << video.not_increasing << " not after the one before), " << audio.packets << " AAC packets ("
            << audio.not_increasing << " not after the one before); " << audio_first_second.packets
            << " AAC packets in the first second; " << watch.untimed() << " buffers without timestamp at the muxer\n";
  EXPECT_EQ(video.not_increasing, 0u);
  EXPECT_EQ(audio.not_increasing, 0u);
  EXPECT_EQ(watch.untimed(), 0) << "frames the muxer dropped";
  // Not squeezed: 3 s hold 3 s of media (48 kHz AAC: 46.9 packets a second).
  // Not under the sanitizers: there the camera's queue comes over up to 6 s,
  // with stretches of up to 2 s at about real time (at its start as well),
  // longer than the retiming may hold a medium back, so its first seconds
  // are squeezed still.
  if (kvo_testing::address_sanitizer) return;
  EXPECT_LE(video.packets, std::size_t{3 * fps + 2});
  EXPECT_GE(video.packets, std::size_t{3 * fps - 10});
  EXPECT_LE(audio_first_second.packets, 49u);
  EXPECT_GE(audio_first_second.packets, 40u);
}

INSTANTIATE_TEST_SUITE_P(Cameras, QueuedMediaTest,
                         ::testing::Values(QueuedMediaCase{"Burst", 0},
                                           // Sent at twice real time: what queued until ICE was up takes as long again.
                                           QueuedMediaCase{"SlowlyDrainedQueue", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// With the program's own intervals and a pull time-out longer than the wait
// for an offered medium.

class ProgramTimingTest : public SessionMediaTest {
 protected:
  static SessionPlaybackSettings program_intervals() {
    auto s = settings();
    s.pull_timeout = 10s;
    s.stats_interval = 15s;
    s.keyframe_delay = 4s;
    return s;
  }
  RelayedManager slow_manager{runtime.executor(), program_intervals()};
  std::shared_ptr<SessionManager>& slow = slow_manager.manager;
  ScriptedRelay& program_relay = slow_manager.relay;

  bool slow_registered(const std::string& id) {
    return (*SessionManagerInternals::active_sessions(*slow).read())->contains(id) ||
           (*SessionManagerInternals::initialized_sessions(*slow).read())->contains(id);
  }
};

// A camera that offers audio and sends none (its microphone is off), or
// sends it only long after the video: the video streams, a WARN says why
// the audio is missing, and late audio is dropped.
TEST_F(ProgramTimingTest, OfferedAudioThatNeverComesLeavesTheVideoStreaming) {
  const auto begun = std::chrono::steady_clock::now();
  auto response = program_relay.start_session("s1", {.audio = CameraOptions::Audio::Aac, .no_audio_data = true});
  auto reader = take_body(response);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(wait_until([&] { return reader->bytes() > 0; }, 30s)) << "the muxer waits for the silent audio";
  std::cout << "first byte after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count()
            << " ms\n";
  EXPECT_EQ(capture
                .find("<s1> - The offered audio never came within 3000 ms of the video: streaming video only",
                      log::Level::Warn)
                .size(),
            1u);
  const auto chunks = reader->chunks();
  std::this_thread::sleep_for(3s);
  EXPECT_GT(reader->chunks(), chunks + 10);
  EXPECT_FALSE(reader->ended());
  reader->drop();
  EXPECT_EQ(probe_codecs(reader->data(), "silent-audio"), std::vector<std::string>{"h264"});
  EXPECT_TRUE(wait_until([&] { return count("<s1> - drop StreamingSession") == 1; }, 15s));
}

TEST_F(ProgramTimingTest, AudioThatComesAfterTheWindowIsDroppedAndTheVideoGoesOn) {
  auto response = program_relay.start_session("s1", {.audio = CameraOptions::Audio::Aac, .audio_delay = 6000ms});
  auto reader = take_body(response);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(wait_until([&] { return reader->bytes() > 0; }, 30s));
  EXPECT_EQ(capture.find("<s1> - The offered audio never came", log::Level::Warn).size(), 1u);
  ASSERT_TRUE(wait_until(
      [&] {
        return capture.find("<s1> - The audio came after it was given up: its data is dropped", log::Level::Warn)
                   .size() == 1;
      },
      20s));
  const auto chunks = reader->chunks();
  std::this_thread::sleep_for(3s);
  EXPECT_GT(reader->chunks(), chunks + 10) << "late audio stalled the stream";
  reader->drop();
  EXPECT_EQ(capture.find("<s1> - The audio came after it was given up", log::Level::Warn).size(), 1u);
  EXPECT_EQ(probe_codecs(reader->data(), "late-audio"), std::vector<std::string>{"h264"});
  EXPECT_TRUE(wait_until([&] { return count("<s1> - drop StreamingSession") == 1; }, 15s));
}

// The end of a session: no task that still holds a stopped session keeps
// its client's response open.

std::chrono::milliseconds since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t);
}

TEST_F(ProgramTimingTest, RefusedDtlsPeerEndsTheBodyAtTheStop) {
  auto response = program_relay.start_session("s1", {.audio = CameraOptions::Audio::Aac, .foreign_fingerprint = true});
  auto reader = take_body(response);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(wait_until([&] { return count("<s1> - Stop GStreamer pipeline") == 1; }, 60s));
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return reader->ended(); }, 30s));
  const auto ended = since(stopped);
  ASSERT_TRUE(wait_until([&] { return count("<s1> - drop StreamingSession") == 1; }, 30s));
  std::cout << "body ended " << ended.count() << " ms after the stop; session freed " << since(stopped).count()
            << " ms after it\n";
  EXPECT_LT(ended, 5s);
  EXPECT_EQ(reader->bytes(), 0u);
}

TEST_F(ProgramTimingTest, FailedIceEndsTheBodyAtTheStop) {
  auto response = program_relay.start_session("s1", {CameraOptions::Audio::None, false});
  auto reader = take_body(response);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(wait_until([&] { return reader->bytes() > 0; }, 30s));
  auto session = slow->try_get_streaming_session("s1").value();
  ASSERT_TRUE(session);
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_TRUE(session->handle_ice_connection_state(GST_WEBRTC_ICE_CONNECTION_STATE_FAILED));
  session.reset();
  ASSERT_TRUE(wait_until([&] { return reader->ended(); }, 30s));
  const auto ended = since(stopped);
  ASSERT_TRUE(wait_until([&] { return count("<s1> - drop StreamingSession") == 1; }, 30s));
  std::cout << "body ended " << ended.count() << " ms after the stop; session freed " << since(stopped).count()
            << " ms after it\n";
  EXPECT_LT(ended, 5s);
  EXPECT_TRUE(reader->ended_by_itself());
  EXPECT_FALSE(slow_registered("s1"));
}

std::size_t open_sockets() {
  std::size_t sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string().starts_with("socket:")) ++sockets;
  }
  return sockets;
}

std::size_t threads() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

// What sessions that ended held (the ICE agent's sockets, GStreamer's
// threads) is given back soon after, not when a statistics pass lets go.
TEST_F(ProgramTimingTest, EndedSessionsGiveBackTheirSocketsAndThreads) {
  constexpr int sessions = 4;
  std::vector<std::unique_ptr<BodyReader>> readers;
  std::vector<std::string> ids;
  for (int i = 0; i < sessions; ++i) ids.push_back("s" + std::to_string(i));
  // A first session warms the process up (pools, GStreamer's registry).
  {
    auto response = program_relay.start_session("warm", {CameraOptions::Audio::None, false});
    auto reader = take_body(response);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(wait_until([&] { return reader->bytes() > 0; }, 30s));
    reader->drop();
    program_relay.stop_camera("warm");
    ASSERT_TRUE(wait_until([&] { return count("<warm> - drop StreamingSession") == 1; }, 30s));
  }
  const auto sockets_before = open_sockets();
  const auto threads_before = threads();
  for (const auto& id : ids) {
    auto response = program_relay.start_session(id, {CameraOptions::Audio::Aac, false});
    readers.push_back(take_body(response));
    ASSERT_TRUE(readers.back());
  }
  for (auto& reader : readers) ASSERT_TRUE(wait_until([&] { return reader->bytes() > 0; }, 30s));
  const auto sockets_playing = open_sockets();
  const auto threads_playing = threads();
  for (const auto& id : ids) {
    auto session = slow->try_get_streaming_session(id).value();
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->handle_ice_connection_state(GST_WEBRTC_ICE_CONNECTION_STATE_FAILED));
  }
  for (const auto& id : ids) program_relay.stop_camera(id);
  const auto stopped = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  const auto sockets_after = open_sockets();
  const auto threads_after = threads();
  std::cout << "sockets/threads before " << sockets_before << "/" << threads_before << ", playing " << sockets_playing
            << "/" << threads_playing << ", 1 s after " << sessions << " stops " << sockets_after << "/"
            << threads_after << "\n";
  EXPECT_TRUE(wait_until([&] { return open_sockets() <= sockets_before; }, 5s))
      << open_sockets() << " sockets " << since(stopped).count() << " ms after the stops";
  // The blocking pool keeps the threads it grew for the pull loops.
  EXPECT_TRUE(wait_until([&] { return threads() <= threads_before + sessions; }, 5s))
      << threads() << " threads " << since(stopped).count() << " ms after the stops";
  for (auto& reader : readers) EXPECT_TRUE(reader->ended());
}

}  // namespace
}  // namespace corvane
