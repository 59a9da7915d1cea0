// The streaming response, the camera's offer and the teardown of a session,
// with a fixed offer and no camera: nothing ever reaches the session's ICE.
#include "corvane/sessions/session_manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/logging/logging.hpp"
#include "corvane/streaming/streaming_session.hpp"
#include "kvo_testing/receive_blocking.hpp"
#include "session_manager_fixture.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// Counts the captured log records that match `needle`; the tests below use it to check how many
// times a step ran, and that a step did not run at all.
std::size_t count(const log::Capture& capture, std::string_view needle) { return capture.find(needle).size(); }

// Reads the state of the session's pipeline. gst_element_get_state waits up to five seconds for a
// pending change to finish, so a change that is still in flight is seen in its final state.
GstState pipeline_state(const StreamingSession& session) {
  GstState state = GST_STATE_VOID_PENDING;
  gst_element_get_state(GST_ELEMENT(session.pipeline()), &state, nullptr, 5 * GST_SECOND);
  return state;
}

// ---- the body on its own ------------------------------------------------------

// A group of one chunk.
BodyGroup one(const BodyChunk& chunk) { return BodyGroup(chunk); }

// Pulls up to `count` results from `body` by awaiting next() in a coroutine on a private
// io_context. run_for(5s) bounds the wait, so a body that yields too few results leaves `taken`
// short and the comparison fails instead of the test hanging.
std::vector<std::optional<BodyGroup>> drain(ResponseBody& body, std::size_t count) {
  boost::asio::io_context io;
  std::vector<std::optional<BodyGroup>> taken;
  co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (std::size_t i = 0; i < count; ++i) taken.push_back(co_await body.next());
      },
      boost::asio::detached);
  io.run_for(5s);
  return taken;
}

// A nullopt from next() means the stream ended. Destroying the body is the only thing that runs
// the callback.
TEST(ResponseStreamWithDrop, FramesAreTheChunksInOrderAndTheCallbackRunsOnceOnDestruction) {
  log::Capture capture;
  int dropped = 0;
  auto [sender, receiver] = make_channel<BodyGroup>();
  auto body = std::make_unique<ResponseStreamWithDrop>(std::move(receiver), [&] { ++dropped; });

  // The empty group is a real frame, not the end: it comes back as one({}) in order.
  ASSERT_TRUE(sender.send(one({1, 2, 3})));
  ASSERT_TRUE(sender.send(one({})));
  ASSERT_TRUE(sender.send(one({4})));
  // try_next takes the group that is already queued without awaiting; the next two come through
  // drain.
  EXPECT_EQ(body->try_next(), one({1, 2, 3}));
  auto taken = drain(*body, 2);
  EXPECT_EQ(taken, (std::vector<std::optional<BodyGroup>>{one({}), one({4})}));

  {
    // Moving the sender into this scope and leaving it destroys the last sender right after {5} is
    // queued. The body still yields {5}, and only then nullopt.
    auto last_sender = std::move(sender);
    ASSERT_TRUE(last_sender.send(one({5})));
  }
  taken = drain(*body, 2);
  EXPECT_EQ(taken, (std::vector<std::optional<BodyGroup>>{one({5}), std::nullopt}))
      << "the body ends once every sender is gone and everything was taken";
  // Ending because every sender is gone is not destruction, so the callback has not run.
  EXPECT_EQ(dropped, 0);

  auto [late_sender, late_receiver] = make_channel<BodyGroup>();
  // Replacing the first body destroys it, which runs its callback once (1); reset() destroys the
  // second body (2).
  body = std::make_unique<ResponseStreamWithDrop>(std::move(late_receiver), [&] { ++dropped; });
  EXPECT_EQ(dropped, 1);
  body.reset();
  EXPECT_EQ(dropped, 2);
  // Once its body is destroyed, the channel refuses new sends.
  EXPECT_FALSE(late_sender.send(one({6}))) << "chunks sent after the client left are not delivered";
  EXPECT_EQ(count(capture, "ResponseStreamWithDrop<S>::drop"), 2u);
}

TEST(ResponseStreamWithDrop, AbandonedBacklogEndsTheBodyAtItsNextRead) {
  auto backlog = std::make_shared<BodyBacklog>();
  auto [sender, receiver] = make_channel<BodyGroup>();
  ResponseStreamWithDrop body(
      std::move(receiver), [] {}, backlog);
  // Each add() counts the bytes of the group queued next: 2 + 3 = 5 bytes in all. Taking {1, 2}
  // leaves 3, as checked below.
  backlog->add(2);
  ASSERT_TRUE(sender.send(one({1, 2})));
  backlog->add(3);
  ASSERT_TRUE(sender.send(one({3, 4, 5})));
  EXPECT_EQ(body.try_next(), one({1, 2}));
  EXPECT_EQ(backlog->bytes(), 3u);
  // After abandon(), the next read ends the body even though {3, 4, 5} is still queued. Both
  // try_next and the awaited next() return nullopt.
  backlog->abandon();
  EXPECT_EQ(body.try_next(), std::nullopt);
  EXPECT_EQ(drain(body, 1), (std::vector<std::optional<BodyGroup>>{std::nullopt}));
}

TEST(ResponseStreamWithDrop, StreamingResponseHeadersAndEarlyDestruction) {
  int dropped = 0;
  // The factory returns the response and the sender that feeds its body. The callback is tied to
  // the body's destruction.
  auto created = StreamingSession::create_http_response([&] { ++dropped; });
  ASSERT_TRUE(created);
  EXPECT_EQ(created->response.status, 200u);
  EXPECT_EQ(created->response.headers, (std::vector<std::pair<std::string, std::string>>{
                                           {"Content-Type", "video/x-matroska"}, {"Cache-Control", "no-cache"}}));
  auto* body = std::get_if<std::unique_ptr<ResponseBody>>(&created->response.body);
  ASSERT_TRUE(body && *body);
  EXPECT_NE(dynamic_cast<ResponseStreamWithDrop*>(body->get()), nullptr);
  // The send succeeds because the body still lives inside the response.
  EXPECT_TRUE(created->body_sender.send(one({7})));

  // Assigning an empty response destroys the body it held, even though it was never sent. The
  // callback runs, and later sends fail.
  created->response = HttpResponse{};
  EXPECT_EQ(dropped, 1) << "destroying a response that was never sent runs the callback at once";
  EXPECT_FALSE(created->body_sender.send(one({8})));
}

// ---- offers and teardown ----------------------------------------------------------

class SessionOfferTest : public ::testing::Test {
 protected:
  // Requested, then initialized by the initSession answer.
  Receiver<HttpResponse> initialize(const std::string& session_id) {
    // Registers a pending request under "corr-<id>" for "camera-<id>" and keeps the receiver on
    // which the HttpResponse will come. The initSession answer, with the same correlation id, then
    // makes the session initialized.
    auto response = SessionManagerInternals::insert_request(*manager, "corr-" + session_id, "camera-" + session_id);
    EXPECT_TRUE(manager->handle_signaling_message(init_session_answer("corr-" + session_id, session_id)));
    return response;
  }

  bool initialized(const std::string& session_id) {
    // Both helpers look the id up in the manager's maps through the guard that read() returns.
    return (*SessionManagerInternals::initialized_sessions(*manager).read())->contains(session_id);
  }
  bool active(const std::string& session_id) {
    return (*SessionManagerInternals::active_sessions(*manager).read())->contains(session_id);
  }

  // The streaming response's body, as the GET "/mkv" handler would take it.
  std::unique_ptr<ResponseBody> take_body(Receiver<HttpResponse>& response) {
    // Returns nullptr when nothing arrives within five seconds or the body is not a streamed
    // ResponseBody. Moving the body out leaves the delivered response with an empty pointer.
    auto delivered = kvo_testing::receive_blocking(response, 5s);
    if (!delivered) return nullptr;
    EXPECT_EQ(delivered->status, 200u);
    auto* body = std::get_if<std::unique_ptr<ResponseBody>>(&delivered->body);
    return body ? std::move(*body) : nullptr;
  }

  // Returns nullopt on a time-out or a message without data. A payload that is not JSON makes
  // nlohmann::json::parse throw.
  std::optional<nlohmann::json> next_outgoing_data(std::chrono::milliseconds timeout) {
    auto message = kvo_testing::receive_blocking(outgoing.second, timeout);
    if (!message || !message->data) return std::nullopt;
    return nlohmann::json::parse(*message->data);
  }

  log::Capture capture;
  // Declaration order matters: `manager` is built from `outgoing` and the runtime's executor, so
  // it must come after both. As the last member it is also destroyed first.
  kvo_testing::TestRuntime runtime{4};
  std::pair<Sender<SignalingServerMessage>, Receiver<SignalingServerMessage>> outgoing =
      make_channel<SignalingServerMessage>();
  std::shared_ptr<SessionManager> manager = SessionManager::create(
      std::make_shared<Sender<SignalingServerMessage>>(outgoing.first), runtime.executor(), short_playback_settings());
};

TEST_F(SessionOfferTest, OfferThatDoesNotParseRemovesTheInitializedSession) {
  auto response = initialize("s1");
  // An empty SDP fails to parse. The session then leaves the initialized map and its response
  // channel closes without a value.
  auto handled = manager->handle_signaling_message(sdp_offer_text("s1", ""));
  ASSERT_FALSE(handled);
  EXPECT_EQ(handled.error().message(), "Failed to parse buffer");
  EXPECT_FALSE(initialized("s1"));
  EXPECT_FALSE(active("s1"));
  EXPECT_FALSE(kvo_testing::receive_blocking(response, 5s));
  EXPECT_TRUE(response.is_closed()) << "the waiting handler sees its channel close";
  EXPECT_EQ(count(capture, "Launch GStreamer pipeline"), 0u);
}

TEST_F(SessionOfferTest, OfferWhoseClientLeftBuildsNothing) {
  { auto gone = initialize("s1"); }
  ASSERT_TRUE(manager->handle_signaling_message(sdp_offer_text("s1", static_sdp_offer())));
  EXPECT_EQ(count(capture, "<s1> - Client has gone: setSdpOffer request dropped"), 1u);
  EXPECT_EQ(count(capture, "Launch GStreamer pipeline"), 0u);
  EXPECT_FALSE(initialized("s1"));
  EXPECT_FALSE(active("s1"));
}

// Teardown and the ICE-state task may meet: once stopped, a session neither
// plays nor starts a task, and what it queued but did not send is dropped.
TEST_F(SessionOfferTest, StoppedSessionNeverPlaysAgain) {
  auto response = initialize("s1");
  ASSERT_TRUE(manager->handle_signaling_message(sdp_offer_text("s1", static_sdp_offer())));
  // The reader keeps the body alive and consumes it, so teardown is caused by
  // remove_active_session and not by the body going away.
  BodyReader reader(runtime.executor(), take_body(response));
  auto session = manager->try_get_streaming_session("s1").value();
  ASSERT_TRUE(session);
  // The session's first outgoing message is its answer. still_wanted() turns false once the
  // session stops.
  auto answer = kvo_testing::receive_blocking(outgoing.second, 10s);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->still_wanted());

  ASSERT_TRUE(manager->remove_active_session("s1"));
  EXPECT_TRUE(session->stopped());
  EXPECT_FALSE(answer->still_wanted()) << "an answer still queued is not sent for a stopped session";
  // ICE states and the answer response still return true after the stop, but they neither play the
  // pipeline nor start the sample pull.
  EXPECT_TRUE(session->handle_ice_connection_state(GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED));
  EXPECT_TRUE(session->handle_ice_connection_state(GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED));
  session->handle_set_sdp_answer_response();
  EXPECT_EQ(count(capture, "<s1> - Set pipeline state Playing"), 0u);
  EXPECT_EQ(count(capture, "<s1> - Session has stopped: its ICE state is not watched"), 1u);
  EXPECT_EQ(pipeline_state(*session), GST_STATE_NULL);
  EXPECT_EQ(count(capture, "<s1> - Pull samples from the app_sink."), 0u) << "no sample transfer started";

  // Nothing else holds it: no task was started.
  std::weak_ptr<StreamingSession> weak = session;
  session.reset();
  EXPECT_TRUE(weak.expired());
}

TEST_F(SessionOfferTest, BodyDropTearsTheSessionDownOnce) {
  auto response = initialize("s1");
  ASSERT_TRUE(manager->handle_signaling_message(sdp_offer_text("s1", static_sdp_offer(true))));
  auto body = take_body(response);
  ASSERT_TRUE(body);
  // A session that is streaming sits in both the initialized and the active map.
  EXPECT_TRUE(initialized("s1") && active("s1")) << "a streaming session is in both maps";

  auto answer = next_outgoing_data(10s);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["method"], "setSdpAnswer");

  auto session = manager->try_get_streaming_session("s1");
  ASSERT_TRUE(session && *session);
  // The pipeline stays in READY until ICE connects.
  EXPECT_EQ(pipeline_state(**session), GST_STATE_READY);

  capture.clear();
  // A second offer for an active session is accepted with a warning. It builds no new pipeline and
  // leaves the same session object in place.
  ASSERT_TRUE(manager->handle_signaling_message(sdp_offer_text("s1", static_sdp_offer())));
  EXPECT_EQ(capture.find("Received setSdpOffer request for already active session: s1", log::Level::Warn).size(), 1u);
  EXPECT_EQ(count(capture, "Launch GStreamer pipeline"), 0u) << "the second offer builds nothing";
  EXPECT_EQ(manager->try_get_streaming_session("s1").value(), *session);

  BodyReader reader(runtime.executor(), std::move(body));
  // Dropping the reader destroys the body. Its callback runs the full teardown once: stop the
  // pipeline, log the remaining references, and remove the session from both maps.
  reader.drop();
  ASSERT_TRUE(reader.ended());
  EXPECT_EQ(count(capture, "ResponseStreamWithDrop<S>::drop"), 1u);
  EXPECT_EQ(count(capture, "<s1> - Stop GStreamer pipeline"), 1u);
  EXPECT_EQ(count(capture, "Remaining references to s1: "), 1u);
  EXPECT_FALSE(initialized("s1"));
  EXPECT_FALSE(active("s1"));
  EXPECT_EQ(pipeline_state(**session), GST_STATE_NULL);
  EXPECT_EQ((*session)->session_id(), "s1") << "the caller's reference outlives the removal";

  capture.clear();
  // Removing a session that is already gone still returns true and logs nothing.
  EXPECT_TRUE(manager->remove_active_session("s1"));
  EXPECT_TRUE(capture.records().empty());
}

// The registry let the server go: every request still waiting is answered
// at once, the streaming session ends with a WARN, and what comes later
// changes nothing.
TEST_F(SessionOfferTest, ClosedManagerAnswersItsWaitersAndEndsItsSessions) {
  auto playing = initialize("s1");
  ASSERT_TRUE(manager->handle_signaling_message(sdp_offer_text("s1", static_sdp_offer())));
  auto body = take_body(playing);
  ASSERT_TRUE(body);
  BodyReader reader(runtime.executor(), std::move(body));
  auto answer = next_outgoing_data(10s);
  ASSERT_TRUE(answer);
  auto session = manager->try_get_streaming_session("s1");
  ASSERT_TRUE(session && *session);
  auto awaiting_offer = initialize("s2");
  // This request gets no initSession answer, so it is still waiting for one when the manager
  // closes.
  auto awaiting_answer = SessionManagerInternals::insert_request(*manager, "corr-s3", "camera-s3");

  // close() answers the waiting requests s2 and s3 by closing their channels, and it ends the
  // streaming session s1 with a warning.
  manager->close(true);
  EXPECT_EQ(capture.find("<s1> - Signaling server removed: the session ends", log::Level::Warn).size(), 1u);
  EXPECT_FALSE(active("s1"));
  EXPECT_EQ(pipeline_state(**session), GST_STATE_NULL);
  session->reset();  // the last reference: its body's sender goes with it
  // The body's sender lives in the session, so the body ends only after this last reference is
  // released.
  EXPECT_TRUE(kvo_testing::wait_until([&] { return reader.ended(); }, 10s)) << "the body ends";
  EXPECT_FALSE(kvo_testing::receive_blocking(awaiting_offer, 1s));
  EXPECT_TRUE(awaiting_offer.is_closed());
  EXPECT_FALSE(initialized("s2"));
  EXPECT_FALSE(kvo_testing::receive_blocking(awaiting_answer, 1s));
  EXPECT_TRUE(awaiting_answer.is_closed());

  // After close, a new request is still created, but its response never completes. Its initSession
  // answer is accepted without creating s4.
  auto late = manager->request_session("camera-4", std::nullopt);
  ASSERT_TRUE(late);
  EXPECT_FALSE(runtime.run(late->response(), 1s).has_value());
  EXPECT_TRUE(manager->handle_signaling_message(init_session_answer(late->correlation_id(), "s4")));
  EXPECT_FALSE(initialized("s4"));
}

TEST_F(SessionOfferTest, IceStatesPlayOnceAndIdleStreamEndsAfterThePullTimeOut) {
  auto response = initialize("s1");
  ASSERT_TRUE(manager->handle_signaling_message(sdp_offer_text("s1", static_sdp_offer())));
  BodyReader reader(runtime.executor(), take_body(response));
  auto session = manager->try_get_streaming_session("s1").value();
  ASSERT_TRUE(session);

  for (auto state : {GST_WEBRTC_ICE_CONNECTION_STATE_NEW, GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING,
                     GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED, GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED}) {
    // None of these states is connected or completed. Each one is only logged, and the pipeline
    // stays in READY.
    EXPECT_TRUE(session->handle_ice_connection_state(state));
  }
  for (auto name : {"New", "Checking", "Disconnected", "Closed"})
    EXPECT_EQ(count(capture, fmt::format("<s1> - Received ICE Connection state: {}", name)), 1u) << name;
  EXPECT_EQ(pipeline_state(*session), GST_STATE_READY);

  // Connected, then completed twice: the pipeline is set to Playing and its element tree is logged
  // only on the first of these.
  EXPECT_TRUE(session->handle_ice_connection_state(GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED));
  EXPECT_TRUE(session->handle_ice_connection_state(GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED));
  EXPECT_TRUE(session->handle_ice_connection_state(GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED));
  EXPECT_EQ(count(capture, "<s1> - Set pipeline state Playing"), 1u);
  EXPECT_EQ(count(capture, " [pipeline]"), 1u) << "the element tree is logged once";

  // Nothing ever arrives: the pull loop gives up after its time-out.
  EXPECT_TRUE(wait_until([&] { return !active("s1") && !initialized("s1"); }, 10s));
  EXPECT_EQ(count(capture, "<s1> - Sample reading ended"), 1u);
  EXPECT_EQ(count(capture, "<s1> - Stop GStreamer pipeline"), 1u);

  // The body ends by itself once the last owner of the session lets go.
  session.reset();
  EXPECT_TRUE(wait_until([&] { return reader.ended(); }, 10s));
  // The body ends because its sender went with the session, not because the reader dropped it.
  EXPECT_TRUE(reader.ended_by_itself());
  EXPECT_EQ(count(capture, "<s1> - drop StreamingSession"), 1u);
  // The body's drop finds the session already removed, so the pipeline is not stopped a second
  // time.
  EXPECT_EQ(count(capture, "<s1> - Stop GStreamer pipeline"), 1u) << "the body's drop found nothing left";
}

TEST_F(SessionOfferTest, FailedIceStateRemovesTheSession) {
  auto response = initialize("s2");
  ASSERT_TRUE(manager->handle_signaling_message(sdp_offer_text("s2", static_sdp_offer())));
  BodyReader reader(runtime.executor(), take_body(response));
  auto session = manager->try_get_streaming_session("s2").value();
  ASSERT_TRUE(session);

  // A Failed ICE state removes the session at once and stops its pipeline.
  EXPECT_TRUE(session->handle_ice_connection_state(GST_WEBRTC_ICE_CONNECTION_STATE_FAILED));
  EXPECT_EQ(count(capture, "<s2> - Received ICE Connection state: Failed"), 1u);
  EXPECT_EQ(count(capture, "Remove s2 from active sessions"), 1u);
  EXPECT_EQ(count(capture, "<s2> - Stop GStreamer pipeline"), 1u);
  EXPECT_FALSE(active("s2"));
  EXPECT_FALSE(initialized("s2"));
  // The second Failed state still returns true but finds nothing to remove, so "Stop GStreamer
  // pipeline" is still logged only once.
  EXPECT_TRUE(session->handle_ice_connection_state(GST_WEBRTC_ICE_CONNECTION_STATE_FAILED))
      << "a second failure finds nothing to remove";
  EXPECT_EQ(count(capture, "<s2> - Stop GStreamer pipeline"), 1u);
}

}  // namespace
}  // namespace corvane
