// The session manager behind a real connection task: what a signaling
// server sends reaches the manager, and whatever a hostile one sends costs
// no other request and logs no secret.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/logging/logging.hpp"
#include "corvane/runtime/spawn.hpp"
#include "corvane/runtime/text.hpp"
#include "corvane/sessions/session_manager.hpp"
#include "corvane/signaling/signaling_server_connection.hpp"
#include "kvo_testing/temp_dir.hpp"
#include "kvo_testing/test_pki.hpp"
#include "kvo_testing/test_runtime.hpp"
#include "kvo_testing/test_signaling_server.hpp"
#include "kvo_testing/wait_until.hpp"
#include "session_manager_internal.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using kvo_testing::TestSignalingServer;
using kvo_testing::wait_until;

// Log target of the connection task; count filters to it, so lines from the manager do not count.
constexpr std::string_view kTarget = "corvane::signaling_server_connection";
constexpr auto kWait = 10s;

// Function-local statics create the temporary directory, the PKI and the certificate once, on
// first use, and every test shares them. The PKI takes the directory's path, so it is declared
// after the directory and destroyed before it.
const kvo_testing::IssuedCertificate& local_certificate() {
  static kvo_testing::TempDir dir{"kvo-manager-connection-test"};
  static kvo_testing::TestPki pki(dir.path());
  static const kvo_testing::IssuedCertificate local = pki.issue("local");
  return local;
}

std::size_t count(const log::Capture& capture, std::string_view needle, log::Level level) {
  return capture.find(needle, level, kTarget).size();
}

// Checks every captured record, at every level, against each secret, with one failure per leaking
// pair.
void expect_not_logged(const log::Capture& capture, const std::vector<std::string>& secrets) {
  for (const auto& record : capture.records())
    for (const auto& secret : secrets)
      EXPECT_EQ(record.message.find(secret), std::string::npos) << "logged: " << record.message;
}

// Returns false both when the read yields nothing and when the session id is not yet initialized.
bool initialized(SessionManager& manager, const std::string& session_id) {
  auto sessions = SessionManagerInternals::initialized_sessions(manager).read();
  return sessions && (*sessions)->contains(session_id);
}

class ManagerConnectionTest : public ::testing::Test {
 protected:
  // One signaling server's connection task, its texts handled by a manager.
  struct Served {
    std::shared_ptr<BodyWornSignalingServerConnection> connection;
    std::shared_ptr<SessionManager> manager;
    TaskHandle task;
  };

  // Cancels every connection task, then waits briefly so the tasks can wind down before runtime_
  // and capture_ are destroyed after this body.
  ~ManagerConnectionTest() override {
    for (const auto& task : tasks_) task.cancel();
    std::this_thread::sleep_for(20ms);
  }

  // The connection logs in with fixed credentials and certificate checks off, since the test
  // server uses a test PKI. The manager sends its outgoing messages through this connection, and
  // the spawned task hands each received text to the manager.
  Served serve(const TestSignalingServer& server) {
    auto connection = BodyWornSignalingServerConnection::create(
        TarvoConnectionData{server.address(), "user", "secret-pw", std::nullopt}, ServerCertificateValidation::Off);
    // EXPECT rather than ASSERT, because ASSERT_* can be used only in functions returning void.
    EXPECT_TRUE(connection) << connection.error().message();
    auto manager = SessionManager::create((*connection)->outgoing_sender(), runtime_.executor());
    auto task = spawn_cancellable(runtime_.executor(), BodyWornSignalingServerConnection::process_messages(
                                                           *connection, [manager](std::string_view text) {
                                                             return manager->handle_signaling_message(text);
                                                           }));
    // Kept in the fixture, so the destructor cancels the task even when the test drops the Served
    // value.
    tasks_.push_back(task);
    return Served{*connection, std::move(manager), task};
  }

  log::Capture capture_;
  kvo_testing::TestRuntime runtime_;
  std::vector<TaskHandle> tasks_;
};

// The manager gets the answer unchanged (the TURN credentials are in the
// URL) and nothing on the way logs a credential.
TEST_F(ManagerConnectionTest, AnAnswerReachesTheManagerUnchangedAndNoCredentialIsLogged) {
  TestSignalingServer server(local_certificate());
  auto here = serve(server);
  // The first frame from the connection shows it is connected before the server starts sending.
  ASSERT_TRUE(server.wait_for_frames(1, kWait));

  // Registers a pending request under corr-1, so the initSession answer below matches it.
  auto response_receiver = SessionManagerInternals::insert_request(*here.manager, "corr-1", "cam-1");
  server.send_text(
      R"({"type":"initSession","targetId":"cam-1","accessToken":"tok-SECRET",)"
      R"("stunServers":[{"urls":["stun:127.0.0.1:3478"]}],)"
      R"("turnServers":[{"urls":["turn://127.0.0.1:3478"],"username":"turnuserSECRET","password":"turnpassSECRET"}],)"
      R"("correlationId":"corr-1","data":{"apiVersion":"1.0","sessionId":"sess-1","method":"initSession",)"
      R"("params":{"type":"live"},"type":"request"}})");
  ASSERT_TRUE(wait_until([&] { return initialized(*here.manager, "sess-1"); }, kWait));

  {
    auto initialized = SessionManagerInternals::initialized_sessions(*here.manager).read();
    ASSERT_TRUE(initialized);
    // Username and password both appear in the first TURN URL, so the manager received them
    // unaltered.
    const auto& turn = (*initialized)->at("sess-1").ice_configuration.turn_urls;
    ASSERT_FALSE(turn.empty());
    EXPECT_NE(turn[0].find("turnuserSECRET"), std::string::npos);
    EXPECT_NE(turn[0].find("turnpassSECRET"), std::string::npos);
  }
  // Even though the manager holds them, none of the three credentials appears in any captured
  // line.
  expect_not_logged(capture_, {"tok-SECRET", "turnuserSECRET", "turnpassSECRET"});
}

// Every line these frames cause, at every level: no credential, and no
// line longer than two quoted texts from outside (a frame and the error text
// built from it) and their fixed words.
TEST_F(ManagerConnectionTest, HostileFramesLeakNoCredentialAndFloodNoLine) {
  TestSignalingServer server(local_certificate());
  auto here = serve(server);
  ASSERT_TRUE(server.wait_for_frames(1, kWait));
  // The request's response is never read: it is dropped at once.
  (void)SessionManagerInternals::insert_request(*here.manager, "corr-1", "cam-1");
  // Half the message limit leaves room for the JSON around each large value, so every large frame
  // still fits within signaling_message_limit.
  const std::string big(signaling_message_limit / 2, 'x');
  const std::vector<std::string> frames{
      // Cut short inside a credential: the reader's own message quotes the token.
      R"({"type":"junk","accessToken":"SECRET-1)",
      R"({"type":"junk","password":tru)"
      "SECRET-2}",
      R"({"type":"signaling","data":"{\"type\":\"x\",\"password\":\"SECRET-3)",
      // JSON inside a string value, quoted by error texts and renderings.
      R"({"type":"signaling","data":"{\"password\":\"SECRET-4\"}"})",
      R"({"type":"signaling","correlationId":"c","data":{"error":{"password":"SECRET 5","d":"{\"username\":\"SECRET-6\"}"}}})",
      R"({"type":"error","reason":"r","code":"c","correlationId":"none","accessToken":"SECRET-7"})",
      R"({"type":"signaling","data":{"type":"request","method":"addIceCandidate","sessionId":"s",)"
      R"("params":{"candidate":"c","sdpMLineIndex":"{\"password\":\"SECRET-8\"}"}}})",
      R"({"type":"initSession","targetId":"cam-1","accessToken":"SECRET-9","stunServers":[],"turnServers":[],)"
      R"("correlationId":"corr-1","data":{"apiVersion":"1","sessionId":"s","method":"m","params":{"type":"t",)"
      R"("videoReceive":{"username":"SECRET-10"}},"type":"request"}})",
      // Large: the frame, a string value, a token and identifiers.
      R"({"type":"junk","password":"SECRET-11)" + big,
      R"({"type":"signaling","data":")" + big + R"("})",
      R"({"type":"signaling","data":{"type":"request","method":")" + big + R"("}})",
      R"({"type":"signaling","data":{"type":"response","method":"setSdpAnswer","sessionId":")" + big +
          R"(","data":null}})",
      R"({"type":"signaling","data":{"type":"request","method":"addIceCandidate","sessionId":"s",)"
      R"("params":{"candidate":"c","sdpMLineIndex":")" +
          big + R"("}}})",
      "[" + big,
  };
  // The test relies on frames being handled in order. Once the failure line for the last,
  // cut-short frame appears, all earlier frames have been logged.
  for (const auto& frame : frames) server.send_text(frame);
  server.send_text(R"({"type":"last)");
  // The search text shows the logged form: the quoted frame followed by a colon.
  ASSERT_TRUE(wait_until([&] { return !capture_.find(R"(Failed to process message {"type":"last:)").empty(); }, kWait));

  // Each quoted text is allowed its limit plus 32 bytes for the ellipsis and byte count; 256 more
  // covers the fixed words.
  constexpr std::size_t kLineBound = 2 * (quoted_text_limit + 32) + 256;
  for (const auto& record : capture_.records()) {
    // Only the start of an offending line is printed, so a failure does not flood the test output
    // itself.
    EXPECT_LE(record.message.size(), kLineBound) << record.message.substr(0, 300);
    EXPECT_EQ(record.message.find("SECRET"), std::string::npos) << record.message.substr(0, 2000);
  }
  // At least five lines carry the ellipsis suffix, so the large frames were really bounded.
  EXPECT_GE(capture_.find("\xE2\x80\xA6 (", log::Level::Debug, kTarget).size(), 5u);
}

// A hostile signaling server: whatever it sends, the connection stays, other
// requests on it and on another server are served, and no secret is logged.
TEST_F(ManagerConnectionTest, AHostileServerCostsNoOtherRequest) {
  TestSignalingServer hostile(local_certificate());
  TestSignalingServer other(local_certificate());
  auto here = serve(hostile);
  auto there = serve(other);
  ASSERT_TRUE(hostile.wait_for_frames(1, kWait));
  ASSERT_TRUE(other.wait_for_frames(1, kWait));

  // Pending requests on both managers; only the final answers below match them.
  auto request = [](SessionManager& manager, const std::string& correlation_id) {
    return SessionManagerInternals::insert_request(manager, correlation_id, "cam");
  };
  auto waiting_here = request(*here.manager, "corr-here");
  auto waiting_there = request(*there.manager, "corr-there");
  // Builds an initSession answer with credentials. The same builder makes the bogus answer and the
  // two real ones.
  auto init_answer = [](const std::string& correlation_id, const std::string& session_id) {
    return R"({"type":"initSession","targetId":"cam","accessToken":"tok-HOSTILE-SECRET",)"
           R"("stunServers":[{"urls":["stun:127.0.0.1:3478"]}],)"
           R"("turnServers":[{"urls":["turn://127.0.0.1:3478"],"username":"turnuser-SECRET","password":"turnpass-SECRET"}],)"
           R"("correlationId":")" +
           correlation_id + R"(","data":{"apiVersion":"1.0","sessionId":")" + session_id +
           R"(","method":"initSession","params":{"type":"live"},"type":"request"}})";
  };
  // Wraps data in a signaling frame whose correlation id matches no request.
  auto signal = [](const std::string& data) {
    return R"({"type":"signaling","correlationId":"x","data":)" + data + "}";
  };

  std::string garbage(64 * 1024, '\0');
  // A fixed byte pattern, the same on every run, sent as one binary frame.
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 7919 + 13) % 251);
  // 1024 bytes under the limit leaves room for the rest of the offer frame.
  const std::string huge_sdp(signaling_message_limit - 1024, 'a');
  // Deep nesting, unclosed braces, frames near the size limit, wrongly typed or missing
  // parameters, unknown sessions and correlations, an error carrying a password, and an
  // initSession without its fields.
  const std::vector<std::string> hostile_frames{
      std::string(100000, '[') + std::string(100000, ']'),
      std::string(50000, '{'),
      R"({"type":"signaling","data":{"pad":")" + std::string(signaling_message_limit - 64, 'x') + R"("}})",
      signal(
          R"({"apiVersion":"1.0","type":"request","method":"setSdpOffer","sessionId":"none","params":{"type":"offer","sdp":")" +
          huge_sdp + R"("}})"),
      signal(
          R"({"apiVersion":"1.0","type":"request","method":"addIceCandidate","sessionId":"none","params":{"candidate":5}})"),
      signal(
          R"({"apiVersion":"1.0","type":"request","method":"addIceCandidate","sessionId":"none","params":{"candidate":"x","sdpMLineIndex":-1}})"),
      signal(R"({"apiVersion":"1.0","type":"request","method":"addIceCandidate","sessionId":"none","params":{}})"),
      signal(R"({"apiVersion":"1.0","type":"response","method":"setSdpAnswer","sessionId":"unknown","data":null})"),
      init_answer("unknown-correlation", "unknown-session"),
      R"({"type":"error","correlationId":"unknown","reason":"x","code":"500","password":"err-pass-SECRET"})",
      R"({"type":"initSession","correlationId":"nobody","accessToken":"tok-HOSTILE-SECRET"})",
  };
  for (const auto& frame : hostile_frames) hostile.send_text(frame);
  hostile.send_binary(garbage);
  // A flood of 3000 frames, alternating an unknown type name and a non-string type. The good
  // answer sent last must still get through.
  for (int i = 0; i < 3000; ++i) hostile.send_text(i % 2 == 0 ? R"({"type":"noise"})" : R"({"type":7})");
  // Meanwhile the other server's request goes on.
  other.send_text(init_answer("corr-there", "sess-there"));
  // Last, a good answer on the hostile server itself.
  hostile.send_text(init_answer("corr-here", "sess-here"));

  // The other server's answer is handled within kWait while the hostile one is still flooding.
  ASSERT_TRUE(wait_until([&] { return initialized(*there.manager, "sess-there"); }, kWait));
  // The hostile server gets 60 s, because its good answer comes after all its other frames.
  ASSERT_TRUE(wait_until([&] { return initialized(*here.manager, "sess-here"); }, 60s));
  // One connection on each server, and no renewal logged, shows that nothing forced a reconnect.
  EXPECT_EQ(hostile.connection_count(), 1u);
  EXPECT_EQ(other.connection_count(), 1u);
  EXPECT_EQ(count(capture_, "Renew WebSocket connection", log::Level::Info), 0u);
  // Exactly one warning, matching the single binary frame sent.
  EXPECT_EQ(count(capture_, "Non-text message received", log::Level::Warn), 1u);
  expect_not_logged(capture_, {"tok-HOSTILE-SECRET", "turnuser-SECRET", "turnpass-SECRET", "err-pass-SECRET"});
}

}  // namespace
}  // namespace corvane
