// The sample pull loop without a camera: buffers are pushed straight into
// the session's appsink, and the loop's hand-over to the body is read back
// from the body channel.
#include "corvane/streaming/streaming_session.hpp"

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "corvane/logging/logging.hpp"
#include "kvo_testing/receive_blocking.hpp"
#include "kvo_testing/sdp_offer.hpp"
#include "streaming_session_internal.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

using Chunks = std::vector<BodyChunk>;

// The session's appsink cut loose from its pipeline and playing on its own,
// so that the test can queue buffers in it before the loop runs.
struct TransferFixture : ::testing::Test {
  TransferFixture() {
    auto [tx, rx] = make_channel<BodyGroup>();
    body.emplace(std::move(rx));
    auto [out_tx, out_rx] = make_channel<SignalingServerMessage>();
    outgoing = std::make_shared<Sender<SignalingServerMessage>>(std::move(out_tx));
    auto created = StreamingSession::create({}, "sess-1", "cam-7", IceConfiguration{"stun://127.0.0.1:3478", {}},
                                            std::move(tx), outgoing, kvo_testing::sdp_offer(), std::nullopt, io.get_executor());
    EXPECT_TRUE(created) << created.error().message();
    session = *created;
    // No DTLS here: the peer counts as checked.
    session->peer_certificate_check()->decide(PeerCertificateCheck::Verdict::Passed);

    GstElement* sink = GST_ELEMENT(session->app_sink());
    pad = GstPtr<GstPad>::adopt(gst_element_get_static_pad(sink, "sink"));
    auto peer = GstPtr<GstPad>::adopt(gst_pad_get_peer(pad.get()));
    if (peer) gst_pad_unlink(peer.get(), pad.get());
    // The EOS is sent before the loop runs: it must not wait for the queue to drain.
    g_object_set(sink, "sync", FALSE, "async", FALSE, "wait-on-eos", FALSE, nullptr);
    gst_element_set_locked_state(sink, TRUE);
    gst_element_set_state(sink, GST_STATE_PLAYING);
    gst_pad_send_event(pad.get(), gst_event_new_stream_start("transfer-test"));
    gst_pad_send_event(pad.get(),
                       gst_event_new_caps(GstPtr<GstCaps>::adopt(gst_caps_from_string("video/x-matroska")).get()));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_send_event(pad.get(), gst_event_new_segment(&segment));
  }

  ~TransferFixture() override {
    gst_element_set_state(GST_ELEMENT(session->app_sink()), GST_STATE_NULL);
    session->stop_pipeline();
  }

  static std::vector<BodyChunk> chunks_of(const BodyGroup& group) {
    std::vector<BodyChunk> chunks;
    for (std::size_t i = 0; i < group.size(); ++i) chunks.emplace_back(group[i].begin(), group[i].end());
    return chunks;
  }

  void push(const BodyChunk& bytes) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes.size(), nullptr);
    gst_buffer_fill(buffer, 0, bytes.data(), bytes.size());
    ASSERT_EQ(gst_pad_chain(pad.get(), buffer), GST_FLOW_OK);
  }

  log::Capture capture;
  boost::asio::io_context io;
  std::optional<Receiver<BodyGroup>> body;
  OutgoingSender outgoing;
  std::shared_ptr<StreamingSession> session;
  GstPtr<GstPad> pad;
};

// More buffers than one hand-over takes, among them an empty one and one
// larger than a group's byte bound, queued before the loop starts: each is
// one chunk with exactly its bytes, in order, and each still gets its TRACE
// lines.
TEST_F(TransferFixture, QueuedBuffersArriveOneChunkEachInOrder) {
  std::vector<BodyChunk> sent;
  for (std::size_t i = 0; i < 150; ++i) {
    const std::size_t size = i == 7 ? 0 : i == 100 ? 70 * 1024 : 100 + i;
    sent.emplace_back(size, static_cast<std::uint8_t>(i));
    push(sent.back());
  }
  gst_pad_send_event(pad.get(), gst_event_new_eos());

  ASSERT_TRUE(session->transfer_pipeline_samples(2s));

  std::vector<BodyChunk> received;
  while (auto group = body->try_receive()) {
    EXPECT_LE(group->size(), 64u);
    for (auto& chunk : chunks_of(*group)) received.push_back(std::move(chunk));
  }
  EXPECT_EQ(received, sent);
  EXPECT_EQ(capture.find("appsink sample buffer size: ", log::Level::Trace).size(), sent.size());
  EXPECT_EQ(capture.find("Write to HTTP response", log::Level::Trace).size(), sent.size());
  EXPECT_EQ(capture.find("<sess-1> - Sample reading ended", log::Level::Info).size(), 1u);
}

// After the first group the loop holds a group for a while, so that small
// buffers share one hand-over to the body.
struct HoldFixture : TransferFixture {
  void start(std::chrono::milliseconds hold) {
    SessionPlaybackSettings settings;
    settings.body_hold = hold;
    session->set_playback(settings, nullptr);
    loop = std::thread([this] {
      EXPECT_TRUE(session->transfer_pipeline_samples(60s));
      loop_ended.set_value();
    });
  }
  ~HoldFixture() override {
    if (loop.joinable()) {
      gst_pad_send_event(pad.get(), gst_event_new_eos());
      loop.join();
    }
  }
  // The chunks of the next group.
  std::optional<std::vector<BodyChunk>> next_within(std::chrono::milliseconds timeout) {
    auto group = kvo_testing::receive_blocking(*body, timeout);
    if (!group) return std::nullopt;
    return chunks_of(*group);
  }

  // With a long hold running: the first group goes at once, the next buffer is held.
  void hold_a_second_buffer() {
    push(BodyChunk(1, 'a'));
    EXPECT_EQ(next_within(10s), Chunks{BodyChunk(1, 'a')});
    push(BodyChunk(1, 'b'));
    EXPECT_EQ(next_within(300ms), std::nullopt);
  }

  std::thread loop;
  std::promise<void> loop_ended;
};

TEST_F(HoldFixture, ShortHoldEndsWithoutMoreBuffers) {
  start(SessionPlaybackSettings{}.body_hold);
  push(BodyChunk(1, 'a'));
  EXPECT_EQ(next_within(10s), Chunks{BodyChunk(1, 'a')});
  push(BodyChunk(1, 'b'));
  EXPECT_EQ(next_within(10s), Chunks{BodyChunk(1, 'b')});
}

// The first group goes at once; a held group goes once it reaches its bound
// of chunks, and the buffers it left queued follow unheld; the end of the
// stream ends a hold at once, losing nothing.
TEST_F(HoldFixture, LongHoldEndsAtItsBoundOrTheEndOfTheStream) {
  start(10min);
  hold_a_second_buffer();
  std::vector<BodyChunk> sent{BodyChunk(1, 'b')};
  for (int i = 0; i < 80; ++i) {
    sent.emplace_back(1024, static_cast<std::uint8_t>(i));
    push(sent.back());
  }
  auto held = next_within(10s);
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, Chunks(sent.begin(), sent.begin() + 64));
  // Unheld: at least the next buffer comes long before the hold would end.
  auto unheld = next_within(10s);
  ASSERT_TRUE(unheld);
  std::vector<BodyChunk> rest(unheld->begin(), unheld->end());
  sent.emplace_back(1, 'c');
  push(sent.back());
  gst_pad_send_event(pad.get(), gst_event_new_eos());
  loop.join();
  while (auto group = body->try_receive()) {
    const auto chunks = chunks_of(*group);
    rest.insert(rest.end(), chunks.begin(), chunks.end());
  }
  EXPECT_EQ(rest, Chunks(sent.begin() + 64, sent.end()));
}

// The loop sleeps through a hold; a stop wakes it, however long the hold.
TEST_F(HoldFixture, StopEndsAHoldAtOnce) {
  start(10min);
  hold_a_second_buffer();
  auto ended = loop_ended.get_future();
  ASSERT_TRUE(session->stop_pipeline());
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << "the hold outlived the stop";
  loop.join();
}

TEST_F(TransferFixture, BodyGoneEndsTheLoopWithTheSendError) {
  push(BodyChunk(10, 1));
  body.reset();
  auto transferred = session->transfer_pipeline_samples(2s);
  ASSERT_FALSE(transferred);
  EXPECT_EQ(transferred.error().message(), "channel closed");
}

}  // namespace
}  // namespace corvane
