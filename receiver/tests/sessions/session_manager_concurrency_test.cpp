// Eight sessions of one SessionManager stream at the same time, each from a
// camera of its own; then every body is dropped and nothing is left.
//
// KVO_CONCURRENT_SECONDS sets how long they stream (default 20; a minute
// when run by hand is a better soak).
#include "corvane/sessions/session_manager.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "corvane/logging/logging.hpp"
#include "kvo_testing/receive_blocking.hpp"
#include "session_manager_relay.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using kvo_testing::CameraOptions;

constexpr int session_count = 8;

std::chrono::seconds streaming_duration() {
  const char* text = std::getenv("KVO_CONCURRENT_SECONDS");
  return std::chrono::seconds(text ? std::max(2, std::atoi(text)) : 20);
}

class ConcurrentSessionsTest : public ::testing::TestWithParam<bool> {
 protected:
  log::Capture capture;
  kvo_testing::TestRuntime runtime{8};
  std::pair<Sender<SignalingServerMessage>, Receiver<SignalingServerMessage>> outgoing =
      make_channel<SignalingServerMessage>();
  static SessionPlaybackSettings settings() {
    SessionPlaybackSettings s;
    s.stats_interval = 2s;
    return s;
  }
  std::shared_ptr<SessionManager> manager = SessionManager::create(
      std::make_shared<Sender<SignalingServerMessage>>(std::move(outgoing.first)), runtime.executor(), settings());
  ScriptedRelay relay{manager, std::move(outgoing.second)};
};

TEST_P(ConcurrentSessionsTest, AllStreamUntilDropped) {
  const CameraOptions camera{CameraOptions::Audio::Aac, GetParam()};
  std::vector<std::string> ids;
  std::vector<Receiver<HttpResponse>> responses;
  for (int i = 0; i < session_count; ++i) {
    ids.push_back("session-" + std::to_string(i));
    responses.push_back(relay.start_session(ids.back(), camera));
  }
  std::vector<std::unique_ptr<BodyReader>> readers;
  for (auto& response : responses) {
    auto delivered = kvo_testing::receive_blocking(response, 60s);
    ASSERT_TRUE(delivered);
    ASSERT_EQ(delivered->status, 200u);
    readers.push_back(std::make_unique<BodyReader>(
        runtime.executor(), std::move(std::get<std::unique_ptr<ResponseBody>>(delivered->body))));
  }

  for (int i = 0; i < session_count; ++i) {
    EXPECT_TRUE(wait_until([&] { return readers[i]->bytes() > 0; }, 60s))
        << ids[i] << " got no media; camera ICE states: " << ::testing::PrintToString(relay.camera_ice_states(ids[i]))
        << ", ours: " << capture.find("<" + ids[i] + "> - Received ICE Connection state").size();
  }

  // Every session keeps streaming through the whole run, not only at its start.
  const auto half = streaming_duration() / 2;
  std::this_thread::sleep_for(half);
  std::vector<std::size_t> midway;
  for (auto& reader : readers) midway.push_back(reader->bytes());
  std::this_thread::sleep_for(streaming_duration() - half);
  for (int i = 0; i < session_count; ++i) {
    EXPECT_GT(readers[i]->bytes(), midway[i]) << ids[i] << " stalled";
    EXPECT_FALSE(readers[i]->ended()) << ids[i];
  }

  for (auto& reader : readers) reader->drop();
  EXPECT_TRUE((*SessionManagerInternals::active_sessions(*manager).read())->empty());
  EXPECT_TRUE((*SessionManagerInternals::initialized_sessions(*manager).read())->empty());
  for (int i = 0; i < session_count; ++i)
    EXPECT_EQ(probe_codecs(readers[i]->data(), ids[i]), (std::vector<std::string>{"aac", "h264"})) << ids[i];
  // Nothing holds a session once its statistics task has had its last wait.
  for (const auto& id : ids)
    EXPECT_TRUE(wait_until([&] { return !capture.find("<" + id + "> - drop StreamingSession").empty(); }, 30s)) << id;
}

INSTANTIATE_TEST_SUITE_P(Offers, ConcurrentSessionsTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WithDataChannel" : "WithoutDataChannel"; });

}  // namespace
}  // namespace corvane
