// A browser as the camera: headless Chromium's own offer (H.264 preferred,
// Opus audio, its own header-extension ids and payload numbers), unchanged,
// through a SessionManager fed by the scripted relay, until H.264 Matroska
// reaches the response body.
#include "corvane/sessions/session_manager.hpp"

#include <gtest/gtest.h>

#include "corvane/logging/logging.hpp"
#include "kvo_testing/chromium_camera.hpp"
#include "kvo_testing/receive_blocking.hpp"
#include "session_manager_relay.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;

TEST(ChromiumCamera, BrowserOfferStreamsH264) {
  log::Capture capture;
  kvo_testing::TestRuntime runtime{4};
  SessionPlaybackSettings settings;
  settings.pull_timeout = 10s;
  settings.keyframe_delay = 1s;
  settings.stats_interval = 5s;
  auto [sender, receiver] = make_channel<SignalingServerMessage>();
  auto manager = SessionManager::create(std::make_shared<Sender<SignalingServerMessage>>(std::move(sender)),
                                        runtime.executor(), settings);
  ScriptedRelay relay{manager, std::move(receiver)};
  auto count = [&](std::string_view needle) { return capture.find(needle).size(); };

  auto response = relay.start_session("c1", kvo_testing::ChromiumCamera::start());
  auto delivered = kvo_testing::receive_blocking(response, 60s);
  ASSERT_TRUE(delivered) << "no response";
  ASSERT_EQ(delivered->status, 200u);
  auto* body = std::get_if<std::unique_ptr<ResponseBody>>(&delivered->body);
  ASSERT_TRUE(body && *body);
  BodyReader reader(runtime.executor(), std::move(*body));

  // A loaded machine encodes slowly: a few key frames are enough for the probe.
  ASSERT_TRUE(wait_until([&] { return reader.bytes() > 100'000; }, 120s))
      << "body bytes: " << reader.bytes() << "; camera ICE states: " << relay.camera_ice_states("c1").size();
  EXPECT_EQ(count("<c1> - The peer's certificate matches the offered fingerprint"), 1u);
  // The browser's Opus pad has no chain of its own.
  EXPECT_EQ(capture.find("<c1> - No media chain for pad", log::Level::Warn).size(), 1u);
  reader.drop();
  EXPECT_FALSE((*SessionManagerInternals::active_sessions(*manager).read())->contains("c1"));
  EXPECT_EQ(probe_codecs(reader.data(), "chromium"), std::vector<std::string>{"h264"});
}

}  // namespace
}  // namespace corvane
