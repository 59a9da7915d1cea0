// A client that goes away leaves nothing behind, whenever it leaves: no
// registry entry, and no pipeline for a session nobody will read.
#include "corvane/sessions/session_manager.hpp"

#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/logging/logging.hpp"
#include "session_manager_client.hpp"
#include "session_manager_relay.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using kvo_testing::CameraOptions;

// The moment at which the client departs; each value picks one branch of the parameterized test
// below.
enum class Leaves { BeforeTheAnswer, BetweenAnswerAndOffer, WhileStreaming };

struct LeaveCase {
  const char* name;
  Leaves leaves;
  // How many times the log must show the pipeline launch for s1 by the end: 0 when the client left
  // before any offer was handled, 1 when it left while streaming.
  std::size_t pipelines;
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const LeaveCase& c, std::ostream* os) { *os << c.name; }

class ClientLeavesTest : public ::testing::TestWithParam<LeaveCase> {
 protected:
  // Counts captured log lines that contain needle, at the given level, or at any level when none
  // is given.
  std::size_t count(std::string_view needle, std::optional<log::Level> level = std::nullopt) {
    return capture.find(needle, level).size();
  }

  log::Capture capture;
  // Members initialize in declaration order, so capture and the runtime exist before the manager
  // is built on the runtime's executor.
  kvo_testing::TestRuntime runtime{4};
  RelayedManager relayed{runtime.executor(), short_playback_settings()};
  // References into relayed, so tests name the manager and the relay directly; they live as long
  // as the fixture.
  std::shared_ptr<SessionManager>& manager = relayed.manager;
  ScriptedRelay& relay = relayed.relay;
};

TEST_P(ClientLeavesTest, RegistriesEndEmptyAndNoPipelineIsBuiltForNobody) {
  const auto& param = GetParam();
  auto request = manager->request_session("camera-1", std::nullopt);
  ASSERT_TRUE(request);
  // Copied out before the request is moved into the client, since *request is moved from
  // afterwards.
  const std::string correlation_id = request->correlation_id();
  auto client = std::make_unique<TestClient>(runtime.executor(), std::move(*request));

  switch (param.leaves) {
    case Leaves::BeforeTheAnswer:
      // Leaving first means the answer finds no pending request: the manager warns once about the
      // unknown correlationId, files no session, and so also warns once about the offer's unknown
      // sessionId.
      client->leave();
      ASSERT_TRUE(relay.feed(init_session_answer(correlation_id, "s1")));
      EXPECT_EQ(count("Received initSession message with unknown correlationId: " + correlation_id, log::Level::Warn),
                1u);
      ASSERT_TRUE(relay.feed(sdp_offer_text("s1", static_sdp_offer())));
      EXPECT_EQ(count("Received setSdpOffer request with unknown sessionId: s1", log::Level::Warn), 1u);
      break;
    case Leaves::BetweenAnswerAndOffer:
      ASSERT_TRUE(relay.feed(init_session_answer(correlation_id, "s1")));
      // The answer files s1 as initialized; leaving must remove it, so the following offer is
      // refused with a warning instead of launching a pipeline.
      EXPECT_TRUE((*SessionManagerInternals::initialized_sessions(*manager).read())->contains("s1"));
      client->leave();
      ASSERT_TRUE(relay.feed(sdp_offer_text("s1", static_sdp_offer())));
      EXPECT_EQ(count("Received setSdpOffer request with unknown sessionId: s1", log::Level::Warn), 1u);
      break;
    case Leaves::WhileStreaming:
      // AAC audio and no data channel; bytes and status 200 must reach the client before it
      // leaves.
      relay.start_session_for(correlation_id, "s1", {CameraOptions::Audio::Aac, false});
      ASSERT_TRUE(wait_until([&] { return client->bytes() > 0; }, 30s)) << "no media reached the client";
      EXPECT_EQ(client->status(), 200u);
      client->leave();
      // Counted without waiting: the stop must already be logged when leave() returns, while
      // dropping the session may come later.
      EXPECT_EQ(count("<s1> - Stop GStreamer pipeline"), 1u);
      EXPECT_TRUE(wait_until([&] { return count("<s1> - drop StreamingSession") == 1; }, 15s));
      // The simulated camera is stopped only after the session is gone.
      relay.stop_camera("s1");
      break;
  }
  EXPECT_TRUE(registries_empty(*manager));
  EXPECT_EQ(count("<s1> - Launch GStreamer pipeline"), param.pipelines);
}

INSTANTIATE_TEST_SUITE_P(Moments, ClientLeavesTest,
                         ::testing::Values(LeaveCase{"BeforeTheAnswer", Leaves::BeforeTheAnswer, 0},
                                           LeaveCase{"BetweenAnswerAndOffer", Leaves::BetweenAnswerAndOffer, 0},
                                           LeaveCase{"WhileStreaming", Leaves::WhileStreaming, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The client leaves while its initSession answer is being filed: whichever
// comes first, the entry never outlives the client.
TEST_F(ClientLeavesTest, DepartureRacingTheAnswerLeavesNoEntry) {
  // Many rounds because the departure and the filing of the answer interleave differently each
  // time; a single round would rarely hit the narrow window.
  constexpr int rounds = 2000;
  int left_behind = 0;
  for (int i = 0; i < rounds; ++i) {
    const std::string session_id = "race-" + std::to_string(i);
    auto request = manager->request_session("camera-1", std::nullopt);
    ASSERT_TRUE(request);
    const std::string answer = init_session_answer(request->correlation_id(), session_id);
    // Held in an optional so the other thread can destroy it with reset(), which is the departure
    // here.
    std::optional<PendingRequest> pending(std::move(*request));
    // A latch of two releases both threads together, so pending.reset() and relay.feed(answer)
    // race.
    std::latch start(2);
    std::thread client([&] {
      start.arrive_and_wait();
      pending.reset();
    });
    start.arrive_and_wait();
    EXPECT_TRUE(relay.feed(answer));
    client.join();
    // Checked after join, so both sides have finished; any entry found here outlived its client.
    if ((*SessionManagerInternals::initialized_sessions(*manager).read())->contains(session_id)) ++left_behind;
  }
  EXPECT_EQ(left_behind, 0) << "of " << rounds << " departures";
  EXPECT_TRUE(registries_empty(*manager));
}

// The end of the run ends the sessions whose clients are still reading: no
// pull loop goes on streaming into a body that nobody will read to the end.
TEST_F(ClientLeavesTest, EndOfRunEndsEveryPlayingSessionAndItsBody) {
  std::vector<std::unique_ptr<TestClient>> clients;
  // Two sessions on the same camera, each with its own client and session id.
  for (const std::string id : {"s1", "s2"}) {
    auto request = manager->request_session("camera-1", std::nullopt);
    ASSERT_TRUE(request);
    const std::string correlation_id = request->correlation_id();
    clients.push_back(std::make_unique<TestClient>(runtime.executor(), std::move(*request)));
    relay.start_session_for(correlation_id, id, {CameraOptions::Audio::Aac, false});
  }
  for (const auto& client : clients)
    ASSERT_TRUE(wait_until([&] { return client->bytes() > 0; }, 30s)) << "no media reached a client";

  // Each of the two pipelines is stopped once; then every client's body must finish and both
  // sessions be dropped.
  manager->remove_all_active_sessions();
  EXPECT_EQ(count("Stop GStreamer pipeline"), 2u);
  for (const auto& client : clients) EXPECT_TRUE(wait_until([&] { return client->done(); }, 15s)) << "a body goes on";
  EXPECT_TRUE(wait_until([&] { return count("drop StreamingSession") == 2; }, 15s));
  EXPECT_TRUE(registries_empty(*manager));
  // The cameras are stopped last, after the manager's sessions are gone.
  relay.stop_camera("s1");
  relay.stop_camera("s2");
}

}  // namespace
}  // namespace corvane
