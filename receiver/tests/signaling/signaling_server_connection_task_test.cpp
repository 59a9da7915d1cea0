// The connection task against a real secure WebSocket server on 127.0.0.1.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "corvane/logging/logging.hpp"
#include "corvane/runtime/panic.hpp"
#include "corvane/runtime/spawn.hpp"
#include "corvane/runtime/text.hpp"
#include "corvane/sessions/session_manager.hpp"
#include "corvane/signaling/signaling_server_connection.hpp"
#include "kvo_testing/stalling_proxy.hpp"
#include "kvo_testing/temp_dir.hpp"
#include "kvo_testing/test_pki.hpp"
#include "kvo_testing/test_runtime.hpp"
#include "kvo_testing/test_signaling_server.hpp"
#include "kvo_testing/wait_until.hpp"
#include "sessions/session_manager_internal.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using kvo_testing::IssuedCertificate;
using kvo_testing::TestSignalingServer;
using kvo_testing::wait_until;
using V = ServerCertificateValidation;

constexpr std::string_view kTarget = "corvane::signaling_server_connection";
constexpr auto kWait = 10s;

// Certificates for every test of this process. The CA becomes OpenSSL's
// default trust (what mode On checks against) before any TLS context exists.
struct Certificates {
  kvo_testing::TempDir dir{"kvo-connection-test"};
  kvo_testing::TestPki pki;
  IssuedCertificate local;       // localhost and 127.0.0.1, issued by the CA
  IssuedCertificate other_host;  // issued by the CA for another name only
  IssuedCertificate self_signed;

  Certificates()
      : pki(dir.path()),
        local(pki.issue("local")),
        other_host(pki.issue("other", {"signal.other.example"}, {})),
        self_signed(pki.self_signed("self")) {
    ::setenv("SSL_CERT_FILE", pki.ca_cert().c_str(), 1);
  }
};

const Certificates& certificates() {
  static Certificates instance;
  return instance;
}

// Records every requested delay and waits only briefly instead.
struct Delays {
  std::mutex mutex;
  std::vector<long> requested;

  std::vector<long> backoff() {
    std::lock_guard lock(mutex);
    std::vector<long> out;
    for (long s : requested)
      if (s != 1) out.push_back(s);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex);
    requested.clear();
  }
};

boost::asio::awaitable<void> short_delay(std::shared_ptr<Delays> delays, std::chrono::milliseconds requested) {
  {
    std::lock_guard lock(delays->mutex);
    delays->requested.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(requested).count()));
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 20ms);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

Delay delay_source(std::shared_ptr<Delays> delays) {
  return Delay([delays](std::chrono::milliseconds wait) { return short_delay(delays, wait); });
}

std::size_t count(const log::Capture& capture, std::string_view needle, log::Level level) {
  return capture.find(needle, level, kTarget).size();
}

// The hello of one socket: exactly "type" and a fresh UUID v4 "correlationId".
std::string hello_id(const std::string& frame) {
  static const std::regex hello(
      R"re(\{"type":"hello","correlationId":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})"\})re");
  std::smatch match;
  if (!std::regex_match(frame, match, hello)) return {};
  return match[1];
}

void expect_not_logged(const log::Capture& capture, const std::vector<std::string>& secrets) {
  for (const auto& record : capture.records())
    for (const auto& secret : secrets)
      EXPECT_EQ(record.message.find(secret), std::string::npos) << "logged: " << record.message;
}

class ConnectionTaskTest : public ::testing::Test {
 protected:
  ConnectionTaskTest() { certificates(); }
  ~ConnectionTaskTest() override {
    task_.cancel();
    std::this_thread::sleep_for(20ms);
  }

  std::shared_ptr<BodyWornSignalingServerConnection> connect(const std::string& address, V mode,
                                                             const std::string& user = "user",
                                                             const std::string& password = "secret-pw",
                                                             bool real_delays = false) {
    auto connection =
        BodyWornSignalingServerConnection::create(TarvoConnectionData{address, user, password, std::nullopt}, mode);
    EXPECT_TRUE(connection) << connection.error().message();
    session_manager_ = SessionManager::create((*connection)->outgoing_sender(), runtime_.executor());
    task_ = spawn_cancellable(runtime_.executor(), BodyWornSignalingServerConnection::process_messages(
                                                       *connection,
                                                       [manager = session_manager_](std::string_view text) {
                                                         return manager->handle_signaling_message(text);
                                                       },
                                                       real_delays ? Delay{} : delay_source(delays_), timeouts_));
    return *connection;
  }

  static void queue(const BodyWornSignalingServerConnection& connection, const SignalingServerMessage& record) {
    ASSERT_TRUE(connection.outgoing_sender()->send(record));
  }

  log::Capture capture_;
  // Every connection counts as long-lived: renewals start at once.
  ConnectionTimeouts timeouts_{.settled = 0ms};
  std::shared_ptr<Delays> delays_ = std::make_shared<Delays>();
  kvo_testing::TestRuntime runtime_;
  std::shared_ptr<SessionManager> session_manager_;
  TaskHandle task_;
};

TEST_F(ConnectionTaskTest, GreetsEverySocketAndRenewsAfterCloseOrDrop) {
  TestSignalingServer server(certificates().local);
  const std::string authorization = TestSignalingServer::basic_authorization("user", "secret-pw");
  server.require_authorization(authorization);
  const std::string prefix = "<" + server.address() + "> - ";
  connect(server.address(), V::On);

  ASSERT_TRUE(server.wait_for_frames(1, kWait));
  const auto upgrades = server.upgrade_requests();
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_TRUE(upgrades[0].accepted);
  EXPECT_EQ(upgrades[0].target, "/local/Quorvex/client");
  EXPECT_EQ(upgrades[0].host, server.address());
  EXPECT_EQ(upgrades[0].authorization, authorization);
  const std::string first = hello_id(server.frames_of(1).at(0).payload);
  EXPECT_FALSE(first.empty()) << server.frames_of(1).at(0).payload;

  // An orderly close: renewal at once, no read failure reported.
  server.close();
  ASSERT_TRUE(server.wait_for_connections(2, kWait));
  ASSERT_TRUE(wait_until([&] { return server.frames_of(2).size() == 1; }, kWait));
  const std::string second = hello_id(server.frames_of(2).at(0).payload);
  EXPECT_FALSE(second.empty());
  EXPECT_NE(second, first);
  EXPECT_EQ(capture_.find(prefix + "Renew WebSocket connection", log::Level::Info, kTarget).size(), 1u);
  EXPECT_EQ(count(capture_, "Failed to receive message", log::Level::Warn), 0u);
  EXPECT_TRUE(delays_->backoff().empty());

  // A dropped socket: the read failure is reported, then the same renewal.
  server.drop();
  ASSERT_TRUE(server.wait_for_connections(3, kWait));
  ASSERT_TRUE(wait_until([&] { return server.frames_of(3).size() == 1; }, kWait));
  const std::string third = hello_id(server.frames_of(3).at(0).payload);
  EXPECT_FALSE(third.empty());
  EXPECT_NE(third, second);
  EXPECT_EQ(capture_.find(prefix + "Failed to receive message: ", log::Level::Warn, kTarget).size(), 1u);
  EXPECT_EQ(count(capture_, "Renew WebSocket connection", log::Level::Info), 2u);

  for (const auto& record : capture_.records())
    if (record.target == kTarget) {
      EXPECT_TRUE(record.message.starts_with(prefix)) << record.message;
    }
  expect_not_logged(capture_, {"secret-pw", authorization, authorization.substr(6)});
}

TEST_F(ConnectionTaskTest, RefusedUpgradeBacksOffTenTwentyFortySixtySixty) {
  TestSignalingServer server(certificates().local);
  const std::string good = TestSignalingServer::basic_authorization("user", "right-pw");
  server.require_authorization(good);
  auto connection = connect(server.address(), V::IgnoreAddress, "user", "wrong-pw");

  ASSERT_TRUE(wait_until([&] { return delays_->backoff().size() >= 6; }, kWait));
  const auto backoff = delays_->backoff();
  EXPECT_EQ(std::vector<long>(backoff.begin(), backoff.begin() + 6), (std::vector<long>{10, 20, 40, 60, 60, 60}));
  EXPECT_EQ(server.connection_count(), 0u);
  const auto refused = capture_.find("Error trying to connect to server: ", log::Level::Warn, kTarget);
  ASSERT_GE(refused.size(), 6u);
  EXPECT_NE(refused[0].message.find("declined"), std::string::npos) << refused[0].message;
  EXPECT_EQ(capture_.find("> - Delay 10 seconds before retry", log::Level::Debug, kTarget).size(), 1u);
  EXPECT_GE(capture_.find("> - Delay 60 seconds before retry", log::Level::Debug, kTarget).size(), 2u);
  // One "Create" line per call, not per attempt.
  EXPECT_EQ(count(capture_, "Create WebSocket connection to server wss://" + server.address() + "/local/Quorvex/client",
                  log::Level::Debug),
            1u);

  // The server comes round; a later renewal starts its back-off at 10 again.
  server.require_authorization(std::nullopt);
  ASSERT_TRUE(server.wait_for_connections(1, kWait));
  server.refuse_handshakes(true);
  delays_->clear();
  server.close();
  ASSERT_TRUE(wait_until([&] { return delays_->backoff().size() >= 2; }, kWait));
  const auto renewal = delays_->backoff();
  EXPECT_EQ(renewal[0], 10);
  EXPECT_EQ(renewal[1], 20);

  expect_not_logged(capture_, {"wrong-pw", "right-pw", connection->configuration().request.authorization.substr(6)});
}

TEST_F(ConnectionTaskTest, QueuedRecordsGoOutInOrderAfterTheHelloAcrossRenewals) {
  TestSignalingServer server(certificates().local);
  server.refuse_handshakes(true);
  auto connection = connect(server.address(), V::Off);
  const auto a = create_signaling_message("a", "cam", R"({"n":1})");
  const auto b = SignalingServerMessage{"initSession", "b", "cam", R"({"n":2})"};
  const auto c = create_signaling_message("c", "cam", R"({"n":3})");
  queue(*connection, a);
  queue(*connection, b);
  ASSERT_TRUE(wait_until([&] { return !delays_->backoff().empty(); }, kWait));
  queue(*connection, c);
  server.refuse_handshakes(false);

  ASSERT_TRUE(wait_until([&] { return server.frames_of(1).size() >= 4; }, kWait));
  auto frames = server.frames_of(1);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_FALSE(hello_id(frames[0].payload).empty());
  EXPECT_EQ(frames[1].payload, get_message_text(a));
  EXPECT_EQ(frames[2].payload, get_message_text(b));
  EXPECT_EQ(frames[3].payload, get_message_text(c));
  for (const auto& f : frames) EXPECT_TRUE(f.text);

  // Socket lost while the server stays down: records wait, each retried with
  // one WARN per attempt but one DEBUG "Send" line.
  server.refuse_handshakes(true);
  server.drop();
  ASSERT_TRUE(wait_until([&] { return count(capture_, "Failed to receive message", log::Level::Warn) == 1; }, kWait));
  const auto d = create_signaling_message("d", "cam", R"({"n":4})");
  const auto e = create_signaling_message("e", "cam", R"({"n":5})");
  queue(*connection, d);
  queue(*connection, e);
  ASSERT_TRUE(
      wait_until([&] { return count(capture_, "Error when trying to send message: ", log::Level::Warn) >= 3; }, kWait));
  server.refuse_handshakes(false);

  ASSERT_TRUE(server.wait_for_connections(2, kWait));
  ASSERT_TRUE(wait_until([&] { return server.frames_of(2).size() >= 3; }, kWait));
  frames = server.frames_of(2);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_FALSE(hello_id(frames[0].payload).empty());
  EXPECT_EQ(frames[1].payload, get_message_text(d));
  EXPECT_EQ(frames[2].payload, get_message_text(e));
  const std::string send_d = "> - Send: " + get_message_text(d);
  EXPECT_EQ(capture_.find(send_d, log::Level::Debug, kTarget).size(), 1u);
}

// Records of clients that left, or of sessions that stopped, while the server
// was unreachable are not replayed when it comes back; the others are, in order.
TEST_F(ConnectionTaskTest, RecordsWhoseOwnerEndedAreNotReplayed) {
  TestSignalingServer server(certificates().local);
  server.refuse_handshakes(true);
  auto connection = connect(server.address(), V::Off);
  auto tied = [](const std::string& correlation_id, std::weak_ptr<const void> owner) {
    auto record = SignalingServerMessage{"initSession", correlation_id, "cam", R"({"n":1})"};
    record.wanted_while = std::move(owner);
    return record;
  };

  auto left = session_manager_->request_session("cam", std::nullopt);
  auto waiting = session_manager_->request_session("cam", std::nullopt);
  ASSERT_TRUE(left && waiting);
  auto stopped_session = std::make_shared<int>(0);
  const auto wanted = tied(waiting->correlation_id(), waiting->interest());
  const auto untied = create_signaling_message("plain", "cam", R"({"n":2})");
  queue(*connection, tied(left->correlation_id(), left->interest()));
  queue(*connection, tied("candidate", stopped_session));
  queue(*connection, wanted);
  queue(*connection, untied);
  ASSERT_TRUE(wait_until([&] { return !delays_->backoff().empty(); }, kWait));
  {
    auto gone = std::move(*left);  // the client leaves while the server is unreachable
  }
  stopped_session.reset();
  server.refuse_handshakes(false);

  ASSERT_TRUE(wait_until([&] { return server.frames_of(1).size() >= 3; }, kWait));
  std::this_thread::sleep_for(200ms);
  auto frames = server.frames_of(1);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_FALSE(hello_id(frames[0].payload).empty());
  EXPECT_EQ(frames[1].payload, get_message_text(wanted));
  EXPECT_EQ(frames[2].payload, get_message_text(untied));

  // A record being retried on a lost socket is given up once its owner goes.
  server.refuse_handshakes(true);
  server.drop();
  ASSERT_TRUE(wait_until([&] { return count(capture_, "Failed to receive message", log::Level::Warn) == 1; }, kWait));
  auto session = std::make_shared<int>(0);
  queue(*connection, tied("answer", session));
  ASSERT_TRUE(
      wait_until([&] { return count(capture_, "Error when trying to send message: ", log::Level::Warn) >= 1; }, kWait));
  session.reset();
  queue(*connection, untied);
  server.refuse_handshakes(false);
  ASSERT_TRUE(server.wait_for_connections(2, kWait));
  ASSERT_TRUE(wait_until([&] { return server.frames_of(2).size() >= 2; }, kWait));
  std::this_thread::sleep_for(200ms);
  frames = server.frames_of(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].payload, get_message_text(untied));
}

TEST_F(ConnectionTaskTest, ASilentSocketIsGivenUpAndRenewedWithoutLosingRecords) {
  TestSignalingServer server(certificates().local);
  kvo_testing::StallingProxy proxy(server.port());
  timeouts_ = ConnectionTimeouts{1500ms, 1500ms};
  auto connection = connect(proxy.address(), V::Off);
  const std::string prefix = "<" + proxy.address() + "> - ";
  ASSERT_TRUE(server.wait_for_frames(1, kWait));

  // Keep-alive pings are answered: an idle but live socket stays, and its
  // pongs reach nobody.
  std::this_thread::sleep_for(3 * timeouts_.idle);
  EXPECT_EQ(server.connection_count(), 1u);
  EXPECT_EQ(count(capture_, "Failed to receive message", log::Level::Warn), 0u);
  EXPECT_EQ(count(capture_, "Failed to process message", log::Level::Warn), 0u);
  EXPECT_EQ(count(capture_, "Received: ", log::Level::Debug), 0u);

  std::vector<SignalingServerMessage> records;
  for (int i = 0; i < 4; ++i)
    records.push_back(create_signaling_message("r" + std::to_string(i), "cam", fmt::format(R"({{"n":{}}})", i)));
  queue(*connection, records[0]);
  ASSERT_TRUE(wait_until([&] { return server.frames().size() == 2; }, kWait));

  // Silence both ways, no FIN: given up within the idle limit.
  proxy.stall();
  const auto stalled = std::chrono::steady_clock::now();
  queue(*connection, records[1]);
  queue(*connection, records[2]);
  ASSERT_TRUE(wait_until([&] { return count(capture_, "Failed to receive message", log::Level::Warn) == 1; }, kWait));
  EXPECT_LT(std::chrono::steady_clock::now() - stalled, timeouts_.idle + 1s);
  EXPECT_EQ(capture_.find(prefix + "Renew WebSocket connection", log::Level::Info, kTarget).size(), 1u);
  queue(*connection, records[3]);
  // Attempts through the silent path fail on their bound and back off.
  ASSERT_TRUE(
      wait_until([&] { return count(capture_, "Error trying to connect to server", log::Level::Warn) >= 1; }, kWait));

  proxy.forward();
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& f : server.frames())
          if (f.connection > 1 && !hello_id(f.payload).empty()) return true;
        return false;
      },
      kWait));
  // Every record once, in order: what the dead socket had taken arrives late
  // on it, the rest follows the new hello.
  ASSERT_TRUE(wait_until(
      [&] {
        std::size_t n = 0;
        for (const auto& f : server.frames()) n += hello_id(f.payload).empty() ? 1 : 0;
        return n >= records.size();
      },
      kWait));
  std::this_thread::sleep_for(200ms);
  std::vector<std::string> received;
  for (std::size_t c = 1; c <= server.connection_count(); ++c) {
    const auto frames = server.frames_of(c);
    if (frames.empty()) continue;
    EXPECT_FALSE(hello_id(frames[0].payload).empty()) << "connection " << c;
    for (std::size_t i = 1; i < frames.size(); ++i) received.push_back(frames[i].payload);
  }
  std::vector<std::string> expected;
  for (const auto& r : records) expected.push_back(get_message_text(r));
  EXPECT_EQ(received, expected);
}

TEST_F(ConnectionTaskTest, IncomingFramesReachTheSessionManagerWhileTheLogIsMasked) {
  TestSignalingServer server(certificates().local);
  const std::string prefix = "<" + server.address() + "> - ";
  connect(server.address(), V::Off);
  ASSERT_TRUE(server.wait_for_frames(1, kWait));

  auto response_receiver = SessionManagerInternals::insert_request(*session_manager_, "corr-1", "cam-1");
  const std::string init_session =
      R"({"type":"initSession","targetId":"cam-1","accessToken":"tok-SECRET",)"
      R"("stunServers":[{"urls":["stun:127.0.0.1:3478"]}],)"
      R"("turnServers":[{"urls":["turn://127.0.0.1:3478"],"username":"turnuserSECRET","password":"turnpassSECRET"}],)"
      R"("correlationId":"corr-1","data":{"apiVersion":"1.0","sessionId":"sess-1","method":"initSession",)"
      R"("params":{"type":"live"},"type":"request"}})";
  server.send_text(init_session);
  server.send_binary(std::string("\xff\xfe\x00", 3));
  server.send_binary(R"({"type":"unknownType"})");
  server.send_ping("");

  ASSERT_TRUE(wait_until([&] { return count(capture_, "Failed to process message", log::Level::Warn) >= 1; }, kWait));

  // The session manager got the answer unchanged: the TURN credentials are in the URL.
  {
    auto initialized = SessionManagerInternals::initialized_sessions(*session_manager_).read();
    ASSERT_TRUE(initialized);
    ASSERT_EQ((*initialized)->count("sess-1"), 1u);
    const auto& turn = (*initialized)->at("sess-1").ice_configuration.turn_urls;
    ASSERT_FALSE(turn.empty());
    EXPECT_NE(turn[0].find("turnuserSECRET"), std::string::npos);
    EXPECT_NE(turn[0].find("turnpassSECRET"), std::string::npos);
  }

  const auto received = capture_.find(prefix + "Received: ", log::Level::Debug, kTarget);
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[0].message,
            prefix + "Received: " +
                R"({"type":"initSession","targetId":"cam-1","accessToken":"***",)"
                R"("stunServers":[{"urls":["stun:127.0.0.1:3478"]}],)"
                R"("turnServers":[{"urls":["turn://127.0.0.1:3478"],"username":"***","password":"***"}],)"
                R"("correlationId":"corr-1","data":{"apiVersion":"1.0","sessionId":"sess-1","method":"initSession",)"
                R"("params":{"type":"live"},"type":"request"}})");
  EXPECT_EQ(received[1].message, prefix + "Received: Binary Data<length=3>");
  EXPECT_EQ(received[2].message, prefix + R"(Received: {"type":"unknownType"})");
  EXPECT_EQ(received[3].message, prefix + "Received: ");

  EXPECT_EQ(capture_.find(prefix + "Non-text message received", log::Level::Warn, kTarget).size(), 1u);
  // Only the empty ping failed to parse; the binary JSON frame went through like text.
  const auto failed = capture_.find("Failed to process message", log::Level::Warn, kTarget);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].message.starts_with(prefix + "Failed to process message : ")) << failed[0].message;

  expect_not_logged(capture_, {"tok-SECRET", "turnuserSECRET", "turnpassSECRET", "secret-pw"});
}

// Every line these frames cause, at every level: no credential, and no
// line longer than two quoted texts from outside (a frame and the error text
// built from it) and their fixed words.
TEST_F(ConnectionTaskTest, HostileFramesLeakNoCredentialAndFloodNoLine) {
  TestSignalingServer server(certificates().local);
  connect(server.address(), V::Off);
  ASSERT_TRUE(server.wait_for_frames(1, kWait));
  // The request's response is never read: it is dropped at once.
  (void)SessionManagerInternals::insert_request(*session_manager_, "corr-1", "cam-1");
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
  for (const auto& frame : frames) server.send_text(frame);
  server.send_text(R"({"type":"last)");
  ASSERT_TRUE(wait_until([&] { return !capture_.find(R"(Failed to process message {"type":"last:)").empty(); }, kWait));

  constexpr std::size_t kLineBound = 2 * (quoted_text_limit + 32) + 256;
  for (const auto& record : capture_.records()) {
    EXPECT_LE(record.message.size(), kLineBound) << record.message.substr(0, 300);
    EXPECT_EQ(record.message.find("SECRET"), std::string::npos) << record.message.substr(0, 2000);
  }
  EXPECT_GE(capture_.find("\xE2\x80\xA6 (", log::Level::Debug, kTarget).size(), 5u);
}

// A hostile signaling server: whatever it sends, the connection stays, other
// requests on it and on another server are served, and no secret is logged.
TEST_F(ConnectionTaskTest, AHostileServerCostsNoOtherRequest) {
  TestSignalingServer hostile(certificates().local);
  TestSignalingServer other(certificates().local);
  connect(hostile.address(), V::Off);
  auto other_connection =
      BodyWornSignalingServerConnection::create(TarvoConnectionData{other.address(), "u", "p", std::nullopt}, V::Off);
  ASSERT_TRUE(other_connection);
  auto other_manager = SessionManager::create((*other_connection)->outgoing_sender(), runtime_.executor());
  auto other_task = spawn_cancellable(runtime_.executor(), BodyWornSignalingServerConnection::process_messages(
                                                               *other_connection,
                                                               [other_manager](std::string_view text) {
                                                                 return other_manager->handle_signaling_message(text);
                                                               },
                                                               delay_source(delays_)));
  ASSERT_TRUE(hostile.wait_for_frames(1, kWait));
  ASSERT_TRUE(other.wait_for_frames(1, kWait));

  auto request = [](SessionManager& manager, const std::string& correlation_id) {
    return SessionManagerInternals::insert_request(manager, correlation_id, "cam");
  };
  auto waiting_here = request(*session_manager_, "corr-here");
  auto waiting_there = request(*other_manager, "corr-there");
  auto init_answer = [](const std::string& correlation_id, const std::string& session_id) {
    return R"({"type":"initSession","targetId":"cam","accessToken":"tok-HOSTILE-SECRET",)"
           R"("stunServers":[{"urls":["stun:127.0.0.1:3478"]}],)"
           R"("turnServers":[{"urls":["turn://127.0.0.1:3478"],"username":"turnuser-SECRET","password":"turnpass-SECRET"}],)"
           R"("correlationId":")" +
           correlation_id + R"(","data":{"apiVersion":"1.0","sessionId":")" + session_id +
           R"(","method":"initSession","params":{"type":"live"},"type":"request"}})";
  };
  auto signal = [](const std::string& data) {
    return R"({"type":"signaling","correlationId":"x","data":)" + data + "}";
  };

  std::string garbage(64 * 1024, '\0');
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 7919 + 13) % 251);
  const std::string huge_sdp(signaling_message_limit - 1024, 'a');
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
  for (int i = 0; i < 3000; ++i) hostile.send_text(i % 2 == 0 ? R"({"type":"noise"})" : R"({"type":7})");
  // Meanwhile the other server's request goes on.
  other.send_text(init_answer("corr-there", "sess-there"));
  // Last, a good answer on the hostile server itself.
  hostile.send_text(init_answer("corr-here", "sess-here"));

  auto initialized = [](SessionManager& manager, const std::string& session_id) {
    auto sessions = SessionManagerInternals::initialized_sessions(manager).read();
    return sessions && (*sessions)->contains(session_id);
  };
  ASSERT_TRUE(wait_until([&] { return initialized(*other_manager, "sess-there"); }, kWait));
  ASSERT_TRUE(wait_until([&] { return initialized(*session_manager_, "sess-here"); }, 60s));
  EXPECT_EQ(hostile.connection_count(), 1u);
  EXPECT_EQ(other.connection_count(), 1u);
  EXPECT_EQ(count(capture_, "Renew WebSocket connection", log::Level::Info), 0u);
  EXPECT_EQ(count(capture_, "Non-text message received", log::Level::Warn), 1u);
  expect_not_logged(capture_, {"tok-HOSTILE-SECRET", "turnuser-SECRET", "turnpass-SECRET", "err-pass-SECRET"});
  other_task.cancel();
}

TEST_F(ConnectionTaskTest, APanicWhileHandlingAControlFrameEndsTheTask) {
  struct Case {
    const char* name;
    void (TestSignalingServer::*send)(std::string, std::optional<std::size_t>);
  };
  for (const Case& c : {Case{"ping", &TestSignalingServer::send_ping}, Case{"text", &TestSignalingServer::send_text}}) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::vector<std::string> panics;
    set_panic_hook([&](const PanicInfo& info) {
      std::lock_guard lock(mutex);
      panics.push_back(info.message.value_or(""));
    });
    TestSignalingServer server(certificates().local);
    auto connection = BodyWornSignalingServerConnection::create(
        TarvoConnectionData{server.address(), "u", "p", std::nullopt}, V::Off);
    ASSERT_TRUE(connection);
    auto task = spawn_cancellable(runtime_.executor(), BodyWornSignalingServerConnection::process_messages(
                                                           *connection,
                                                           [](std::string_view text) -> VoidResult {
                                                             if (text == "boom") panic("handler failed");
                                                             return {};
                                                           },
                                                           delay_source(delays_)));
    ASSERT_TRUE(server.wait_for_frames(1, kWait));
    (server.*c.send)("boom", std::nullopt);
    ASSERT_TRUE(server.wait_for_end(1, kWait));
    ASSERT_TRUE(wait_until(
        [&] {
          std::lock_guard lock(mutex);
          return panics.size() == 1;
        },
        kWait));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.connection_count(), 1u) << "the task went on";
    set_panic_hook({});
    EXPECT_EQ(panics.at(0), "handler failed");
  }
}

TEST_F(ConnectionTaskTest, CancelStopsTheTaskAndClosesItsSocket) {
  TestSignalingServer server(certificates().local);
  connect(server.address(), V::Off);
  ASSERT_TRUE(server.wait_for_frames(1, kWait));
  task_.cancel();
  ASSERT_TRUE(server.wait_for_end(1, kWait));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.connection_count(), 1u);
  EXPECT_EQ(count(capture_, "Renew WebSocket connection", log::Level::Info), 0u);
  EXPECT_EQ(count(capture_, "Failed to receive message", log::Level::Warn), 0u);
}

TEST_F(ConnectionTaskTest, DefaultDelayWaitsAndReconnects) {
  TestSignalingServer server(certificates().local);
  server.refuse_handshakes(true);
  connect(server.address(), V::Off, "user", "secret-pw", /*real_delays=*/true);
  ASSERT_TRUE(server.wait_for_upgrade_requests(1, kWait));
  server.refuse_handshakes(false);
  ASSERT_TRUE(server.wait_for_frames(1, 20s));
  EXPECT_EQ(server.upgrade_requests().size(), 2u);
  EXPECT_EQ(count(capture_, "Delay 10 seconds before retry", log::Level::Debug), 1u);
}

TEST_F(ConnectionTaskTest, OffOffersExactlyTheEightSignatureSchemes) {
  TestSignalingServer server(certificates().self_signed);
  connect(server.address(), V::Off);
  ASSERT_TRUE(server.wait_for_frames(1, kWait));
  EXPECT_EQ(server.upgrade_requests().at(0).client_signature_schemes,
            (std::vector<std::uint16_t>{0x0401, 0x0501, 0x0601, 0x0804, 0x0805, 0x0806, 0x0403, 0x0503}));
}

struct TlsCase {
  const char* name;
  const IssuedCertificate& (*certificate)();
  V mode;
  const char* host;
  bool connects;
};

class TlsModeTest : public ConnectionTaskTest, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(TlsModeTest, ChecksTheServerCertificateAsTheModeSays) {
  const TlsCase& c = GetParam();
  TestSignalingServer server(c.certificate());
  connect(std::string(c.host) + ":" + std::to_string(server.port()), c.mode);
  if (c.connects) {
    ASSERT_TRUE(server.wait_for_frames(1, kWait));
    EXPECT_FALSE(hello_id(server.frames().at(0).payload).empty());
  } else {
    ASSERT_TRUE(wait_until(
        [&] { return count(capture_, "Error trying to connect to server: ", log::Level::Warn) >= 2; }, kWait));
    EXPECT_EQ(server.connection_count(), 0u);
    EXPECT_TRUE(server.upgrade_requests().empty());
  }
}

const IssuedCertificate& local_certificate() { return certificates().local; }
const IssuedCertificate& other_host_certificate() { return certificates().other_host; }
const IssuedCertificate& self_signed_certificate() { return certificates().self_signed; }

INSTANTIATE_TEST_SUITE_P(
    Modes, TlsModeTest,
    ::testing::Values(TlsCase{"OnTrustedHostName", local_certificate, V::On, "localhost", true},
                      TlsCase{"OnTrustedAddress", local_certificate, V::On, "127.0.0.1", true},
                      TlsCase{"OnOtherHost", other_host_certificate, V::On, "127.0.0.1", false},
                      TlsCase{"OnSelfSigned", self_signed_certificate, V::On, "127.0.0.1", false},
                      TlsCase{"IgnoreAddressOtherHost", other_host_certificate, V::IgnoreAddress, "127.0.0.1", true},
                      TlsCase{"IgnoreAddressSelfSigned", self_signed_certificate, V::IgnoreAddress, "127.0.0.1", false},
                      TlsCase{"OffOtherHost", other_host_certificate, V::Off, "127.0.0.1", true},
                      TlsCase{"OffSelfSigned", self_signed_certificate, V::Off, "127.0.0.1", true}),
    [](const ::testing::TestParamInfo<TlsCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
