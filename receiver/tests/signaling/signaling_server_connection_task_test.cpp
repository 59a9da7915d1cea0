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
#include "corvane/signaling/signaling_server_connection.hpp"
#include "kvo_testing/stalling_proxy.hpp"
#include "kvo_testing/temp_dir.hpp"
#include "kvo_testing/test_pki.hpp"
#include "kvo_testing/test_runtime.hpp"
#include "kvo_testing/test_signaling_server.hpp"
#include "kvo_testing/wait_until.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using kvo_testing::IssuedCertificate;
using kvo_testing::TestSignalingServer;
using kvo_testing::wait_until;
using V = ServerCertificateValidation;

// Log target of the connection code. count() and the captures filter on it, so only the
// connection's own lines are counted.
constexpr std::string_view kTarget = "corvane::signaling_server_connection";
// Upper bound for every wait. Conditions return as soon as they hold, so this only limits how long
// a failing test takes.
constexpr auto kWait = 10s;

// Certificates for every test of this process. The CA becomes OpenSSL's
// default trust (what mode On checks against) before any TLS context exists.
struct Certificates {
  // Directory for the PKI files. It lives as long as the static Certificates instance, which is
  // the rest of the process.
  kvo_testing::TempDir dir{"kvo-connection-test"};
  kvo_testing::TestPki pki;
  IssuedCertificate local;       // localhost and 127.0.0.1, issued by the CA
  IssuedCertificate other_host;  // issued by the CA for another name only
  IssuedCertificate self_signed;

  // setenv with overwrite 1 makes the test CA the default trust file. This has to happen before
  // any TLS context loads its defaults, which is why the fixture constructor calls certificates()
  // before any connect.
  Certificates()
      : pki(dir.path()),
        local(pki.issue("local")),
        other_host(pki.issue("other", {"signal.other.example"}, {})),
        self_signed(pki.self_signed("self")) {
    ::setenv("SSL_CERT_FILE", pki.ca_cert().c_str(), 1);
  }
};

// Function-local static: it is built on the first call only, with initialisation synchronised by
// the language, so the CA and environment variable are set up once per process.
const Certificates& certificates() {
  static Certificates instance;
  return instance;
}

// Records every requested delay and waits only briefly instead.
struct Delays {
  // Guards requested, because short_delay appends on the runtime's thread while the test thread
  // reads.
  std::mutex mutex;
  std::vector<long> requested;

  // Returns the requested delays minus every 1-second request, leaving the back-off sequence. For
  // example, requests {1, 10, 1, 20} give {10, 20}.
  std::vector<long> backoff() {
    std::lock_guard lock(mutex);
    std::vector<long> out;
    for (long s : requested)
      if (s != 1) out.push_back(s);
    return out;
  }
  // Lets a later phase of a test read its back-off sequence from the start.
  void clear() {
    std::lock_guard lock(mutex);
    requested.clear();
  }
};

// Records the request truncated to whole seconds, so 1500 ms is recorded as 1. It then waits only
// 20 ms, which lets a 10-to-60-second back-off run in well under a second.
boost::asio::awaitable<void> short_delay(std::shared_ptr<Delays> delays, std::chrono::milliseconds requested) {
  {
    std::lock_guard lock(delays->mutex);
    delays->requested.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(requested).count()));
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 20ms);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Wraps short_delay as the Delay the task calls for each wait. Each coroutine holds its own
// shared_ptr, so Delays stays alive while any wait is pending.
Delay delay_source(std::shared_ptr<Delays> delays) {
  return Delay([delays](std::chrono::milliseconds wait) { return short_delay(delays, wait); });
}

// Counts the records under kTarget at that level whose message contains needle. Substring matching
// is why "> - Delay ..." finds prefixed lines.
std::size_t count(const log::Capture& capture, std::string_view needle, log::Level level) {
  return capture.find(needle, level, kTarget).size();
}

// The hello of one socket: exactly "type" and a fresh UUID v4 "correlationId".
std::string hello_id(const std::string& frame) {
  // regex_match needs the whole frame to match, so an extra member, another member order or
  // uppercase hex fails. The version digit must be 4 and the variant one of 8, 9, a, b.
  static const std::regex hello(
      R"re(\{"type":"hello","correlationId":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})"\})re");
  std::smatch match;
  // An empty result marks "not a hello", which callers test with empty().
  if (!std::regex_match(frame, match, hello)) return {};
  return match[1];
}

// Scans every captured record, not just kTarget, so no part of the program may log any of the
// given texts.
void expect_not_logged(const log::Capture& capture, const std::vector<std::string>& secrets) {
  for (const auto& record : capture.records())
    for (const auto& secret : secrets)
      EXPECT_EQ(record.message.find(secret), std::string::npos) << "logged: " << record.message;
}

// The message handler: records every text it is given, and refuses the
// empty one (as the session manager refuses what is not JSON).
struct RecordingHandler {
  // State sits behind shared_ptrs so the closure copied into the task and handled() see the same
  // vector, even if the task outlives this object.
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> texts = std::make_shared<std::vector<std::string>>();

  // The text is stored before the empty one is refused, so refused texts also appear in handled().
  BodyWornSignalingServerConnection::MessageHandler function() const {
    return [mutex = mutex, texts = texts](std::string_view text) -> VoidResult {
      std::lock_guard lock(*mutex);
      texts->emplace_back(text);
      if (text.empty()) return fail("not a record");
      return {};
    };
  }
  // Returns a copy taken under the lock, so callers compare without racing the task's writes.
  std::vector<std::string> handled() const {
    std::lock_guard lock(*mutex);
    return *texts;
  }
};

// Each test gets a fresh log capture, delay recorder, runtime and handler. task_ holds the running
// connection task.
class ConnectionTaskTest : public ::testing::Test {
 protected:
  // Builds the certificates before any connection exists, so SSL_CERT_FILE is already set when a
  // TLS context is created.
  ConnectionTaskTest() { certificates(); }
  // Cancels first, then pauses briefly so the cancelled task can wind down before the members are
  // destroyed (task_, handler_, runtime_ and onward, in reverse declaration order).
  ~ConnectionTaskTest() override {
    task_.cancel();
    std::this_thread::sleep_for(20ms);
  }

  // Creates the connection with the given credentials and validation mode, then spawns
  // process_messages on the test runtime. With real_delays a default Delay is passed; otherwise
  // every wait goes through delays_. The connection is returned so tests can queue records and
  // read its configuration.
  std::shared_ptr<BodyWornSignalingServerConnection> connect(const std::string& address, V mode,
                                                             const std::string& user = "user",
                                                             const std::string& password = "secret-pw",
                                                             bool real_delays = false) {
    auto connection =
        BodyWornSignalingServerConnection::create(TarvoConnectionData{address, user, password, std::nullopt}, mode);
    EXPECT_TRUE(connection) << connection.error().message();
    task_ = spawn_cancellable(runtime_.executor(), BodyWornSignalingServerConnection::process_messages(
                                                       *connection, handler_.function(),
                                                       real_delays ? Delay{} : delay_source(delays_), timeouts_));
    return *connection;
  }

  // Queues a record through the connection's outgoing sender for the task to send. ASSERT here
  // only returns from this helper.
  static void queue(const BodyWornSignalingServerConnection& connection, const SignalingServerMessage& record) {
    ASSERT_TRUE(connection.outgoing_sender()->send(record));
  }

  // Declared first, so it is constructed before and destroyed after runtime_ and task_.
  log::Capture capture_;
  // Every connection counts as long-lived: renewals start at once.
  ConnectionTimeouts timeouts_{.settled = 0ms};
  // Shared with every short_delay coroutine the task starts.
  std::shared_ptr<Delays> delays_ = std::make_shared<Delays>();
  kvo_testing::TestRuntime runtime_;
  RecordingHandler handler_;
  TaskHandle task_;
};

// The server demands one Basic authorization header. Each socket, including those opened by
// renewals, must start with a hello that has its own new id.
TEST_F(ConnectionTaskTest, GreetsEverySocketAndRenewsAfterCloseOrDrop) {
  TestSignalingServer server(certificates().local);
  const std::string authorization = TestSignalingServer::basic_authorization("user", "secret-pw");
  server.require_authorization(authorization);
  const std::string prefix = "<" + server.address() + "> - ";
  connect(server.address(), V::On);

  // One frame means the hello arrived, so the upgrade was accepted with the expected path, host
  // and header.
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
  // After an orderly close the task reconnects. An empty back-off confirms it did so without a
  // back-off delay, since a settled time of 0 makes every connection long-lived.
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
  // A dropped socket adds one Warn read failure, then renews the same way; the Renew count reaches
  // 2.
  ASSERT_TRUE(server.wait_for_connections(3, kWait));
  ASSERT_TRUE(wait_until([&] { return server.frames_of(3).size() == 1; }, kWait));
  const std::string third = hello_id(server.frames_of(3).at(0).payload);
  EXPECT_FALSE(third.empty());
  EXPECT_NE(third, second);
  EXPECT_EQ(capture_.find(prefix + "Failed to receive message: ", log::Level::Warn, kTarget).size(), 1u);
  EXPECT_EQ(count(capture_, "Renew WebSocket connection", log::Level::Info), 2u);

  // Every line under kTarget starts with "<address> - ", which ties it to this connection.
  for (const auto& record : capture_.records())
    if (record.target == kTarget) {
      EXPECT_TRUE(record.message.starts_with(prefix)) << record.message;
    }
  // substr(6) strips the "Basic " scheme (6 characters), leaving the encoded credentials. Neither
  // the password, the header nor its encoded part may be logged.
  expect_not_logged(capture_, {"secret-pw", authorization, authorization.substr(6)});
}

// A wrong password gets every upgrade declined, so the task retries forever with back-off.
TEST_F(ConnectionTaskTest, RefusedUpgradeBacksOffTenTwentyFortySixtySixty) {
  TestSignalingServer server(certificates().local);
  const std::string good = TestSignalingServer::basic_authorization("user", "right-pw");
  server.require_authorization(good);
  auto connection = connect(server.address(), V::IgnoreAddress, "user", "wrong-pw");

  // Back-off doubles from 10 and stops at 60: 10, 20, 40, then 60 for each later attempt.
  ASSERT_TRUE(wait_until([&] { return delays_->backoff().size() >= 6; }, kWait));
  const auto backoff = delays_->backoff();
  EXPECT_EQ(std::vector<long>(backoff.begin(), backoff.begin() + 6), (std::vector<long>{10, 20, 40, 60, 60, 60}));
  // Declined upgrades never become connections on the server.
  EXPECT_EQ(server.connection_count(), 0u);
  const auto refused = capture_.find("Error trying to connect to server: ", log::Level::Warn, kTarget);
  ASSERT_GE(refused.size(), 6u);
  EXPECT_NE(refused[0].message.find("declined"), std::string::npos) << refused[0].message;
  // The 10-second line appears only once, since the sequence does not restart while attempts keep
  // failing.
  EXPECT_EQ(capture_.find("> - Delay 10 seconds before retry", log::Level::Debug, kTarget).size(), 1u);
  EXPECT_GE(capture_.find("> - Delay 60 seconds before retry", log::Level::Debug, kTarget).size(), 2u);
  // One "Create" line per call, not per attempt.
  EXPECT_EQ(count(capture_, "Create WebSocket connection to server wss://" + server.address() + "/local/Quorvex/client",
                  log::Level::Debug),
            1u);

  // The server comes round; a later renewal starts its back-off at 10 again.
  server.require_authorization(std::nullopt);
  // Dropping the requirement lets the next attempt succeed.
  ASSERT_TRUE(server.wait_for_connections(1, kWait));
  // Refusing handshakes before the close makes every renewal attempt fail. Clearing first means
  // renewal[0] is the first delay of the new sequence: 10, then 20, not the earlier 60.
  server.refuse_handshakes(true);
  delays_->clear();
  server.close();
  ASSERT_TRUE(wait_until([&] { return delays_->backoff().size() >= 2; }, kWait));
  const auto renewal = delays_->backoff();
  EXPECT_EQ(renewal[0], 10);
  EXPECT_EQ(renewal[1], 20);

  // The authorization header the connection built; its encoded part must not be logged either.
  expect_not_logged(capture_, {"wrong-pw", "right-pw", connection->configuration().request.authorization.substr(6)});
}

// Handshakes are refused at the start. Records a and b are queued before any socket exists and c
// during back-off, yet all follow the first hello in queue order.
TEST_F(ConnectionTaskTest, QueuedRecordsGoOutInOrderAfterTheHelloAcrossRenewals) {
  TestSignalingServer server(certificates().local);
  server.refuse_handshakes(true);
  auto connection = connect(server.address(), V::Off);
  const auto a = create_signaling_message("a", "cam", R"({"n":1})");
  // b is built directly with a different message type, showing that type does not change its place
  // in the queue.
  const auto b = SignalingServerMessage{"initSession", "b", "cam", R"({"n":2})"};
  const auto c = create_signaling_message("c", "cam", R"({"n":3})");
  queue(*connection, a);
  queue(*connection, b);
  ASSERT_TRUE(wait_until([&] { return !delays_->backoff().empty(); }, kWait));
  queue(*connection, c);
  server.refuse_handshakes(false);

  // The first socket carries the hello, then a, b and c, all as text frames.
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
  // The socket is lost while handshakes stay refused, so d and e wait through several failed
  // attempts.
  server.drop();
  ASSERT_TRUE(wait_until([&] { return count(capture_, "Failed to receive message", log::Level::Warn) == 1; }, kWait));
  const auto d = create_signaling_message("d", "cam", R"({"n":4})");
  const auto e = create_signaling_message("e", "cam", R"({"n":5})");
  queue(*connection, d);
  queue(*connection, e);
  // At least three send errors show the waiting records are retried on each attempt.
  ASSERT_TRUE(
      wait_until([&] { return count(capture_, "Error when trying to send message: ", log::Level::Warn) >= 3; }, kWait));
  server.refuse_handshakes(false);

  // Once handshakes are accepted again, the second socket carries its hello, then d and e.
  ASSERT_TRUE(server.wait_for_connections(2, kWait));
  ASSERT_TRUE(wait_until([&] { return server.frames_of(2).size() >= 3; }, kWait));
  frames = server.frames_of(2);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_FALSE(hello_id(frames[0].payload).empty());
  EXPECT_EQ(frames[1].payload, get_message_text(d));
  EXPECT_EQ(frames[2].payload, get_message_text(e));
  // Only one Debug "Send" line for d despite repeated attempts.
  const std::string send_d = "> - Send: " + get_message_text(d);
  EXPECT_EQ(capture_.find(send_d, log::Level::Debug, kTarget).size(), 1u);
}

// Records of clients that left, or of sessions that stopped, while the server
// was unreachable are not replayed when it comes back; the others are, in order.
TEST_F(ConnectionTaskTest, RecordsWhoseOwnerEndedAreNotReplayed) {
  // Records are tied to owners through a weak_ptr. When an owner is gone by the time a record
  // would be sent, the record is dropped; the rest go out in order.
  TestSignalingServer server(certificates().local);
  server.refuse_handshakes(true);
  auto connection = connect(server.address(), V::Off);
  // Builds an initSession record whose wanted_while is the owner's weak_ptr. Releasing the last
  // shared_ptr ends what the record is wanted for.
  auto tied = [](const std::string& correlation_id, std::weak_ptr<const void> owner) {
    auto record = SignalingServerMessage{"initSession", correlation_id, "cam", R"({"n":1})"};
    record.wanted_while = std::move(owner);
    return record;
  };

  // Owners as the session manager gives them: a waiting client's request and a session.
  auto left_client = std::make_shared<int>(0);
  auto waiting_client = std::make_shared<int>(0);
  auto stopped_session = std::make_shared<int>(0);
  const auto wanted = tied("waiting", waiting_client);
  const auto untied = create_signaling_message("plain", "cam", R"({"n":2})");
  // Queued last, so that once it is in, every record before it is too.
  const auto marker = create_signaling_message("marker", "cam", "{}");
  // The marker is queued last and records go out in order. So once the last frame on a socket is
  // the marker, every earlier record has been sent or dropped.
  auto marker_arrived = [&](std::size_t socket) {
    return wait_until(
        [&] {
          const auto frames = server.frames_of(socket);
          return !frames.empty() && frames.back().payload == get_message_text(marker);
        },
        kWait);
  };
  queue(*connection, tied("left", left_client));
  queue(*connection, tied("candidate", stopped_session));
  queue(*connection, wanted);
  queue(*connection, untied);
  queue(*connection, marker);
  // Waiting for the first back-off ensures the records sit in the queue before their owners are
  // released.
  ASSERT_TRUE(wait_until([&] { return !delays_->backoff().empty(); }, kWait));
  left_client.reset();  // the client leaves while the server is unreachable
  stopped_session.reset();
  server.refuse_handshakes(false);

  // Four frames: hello, wanted, untied, marker. The records of the released owners are skipped.
  ASSERT_TRUE(marker_arrived(1));
  auto frames = server.frames_of(1);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_FALSE(hello_id(frames[0].payload).empty());
  EXPECT_EQ(frames[1].payload, get_message_text(wanted));
  EXPECT_EQ(frames[2].payload, get_message_text(untied));

  // A record being retried on a lost socket is given up once its owner goes.
  server.refuse_handshakes(true);
  server.drop();
  ASSERT_TRUE(wait_until([&] { return count(capture_, "Failed to receive message", log::Level::Warn) == 1; }, kWait));
  auto session = std::make_shared<int>(0);
  // An answer tied to a live session is attempted at least once on the lost socket, then its owner
  // is released.
  queue(*connection, tied("answer", session));
  ASSERT_TRUE(
      wait_until([&] { return count(capture_, "Error when trying to send message: ", log::Level::Warn) >= 1; }, kWait));
  session.reset();
  queue(*connection, untied);
  queue(*connection, marker);
  server.refuse_handshakes(false);
  // The second socket gets only the hello, untied and marker, so the answer was given up.
  ASSERT_TRUE(server.wait_for_connections(2, kWait));
  ASSERT_TRUE(marker_arrived(2));
  frames = server.frames_of(2);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].payload, get_message_text(untied));
}

// A proxy between the connection and the server can go silent without closing. The task must
// detect the silence, renew, and deliver each queued record exactly once, in order.
TEST_F(ConnectionTaskTest, ASilentSocketIsGivenUpAndRenewedWithoutLosingRecords) {
  TestSignalingServer server(certificates().local);
  kvo_testing::StallingProxy proxy(server.port());
  // Short timeouts make a stall show within seconds. They must be set before connect, which passes
  // timeouts_ to the task.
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
  EXPECT_TRUE(handler_.handled().empty());

  std::vector<SignalingServerMessage> records;
  for (int i = 0; i < 4; ++i)
    records.push_back(create_signaling_message("r" + std::to_string(i), "cam", fmt::format(R"({{"n":{}}})", i)));
  queue(*connection, records[0]);
  // frames() counts across all sockets: the hello plus r0 makes 2.
  ASSERT_TRUE(wait_until([&] { return server.frames().size() == 2; }, kWait));

  // Silence both ways, no FIN: given up within the idle limit.
  proxy.stall();
  const auto stalled = std::chrono::steady_clock::now();
  queue(*connection, records[1]);
  queue(*connection, records[2]);
  ASSERT_TRUE(wait_until([&] { return count(capture_, "Failed to receive message", log::Level::Warn) == 1; }, kWait));
  // Detection must come within the idle limit plus 1 s of the stall.
  EXPECT_LT(std::chrono::steady_clock::now() - stalled, timeouts_.idle + 1s);
  EXPECT_EQ(capture_.find(prefix + "Renew WebSocket connection", log::Level::Info, kTarget).size(), 1u);
  // r3 is queued after the renewal has started, while attempts still go through the silent proxy.
  queue(*connection, records[3]);
  // Attempts through the silent path fail on their bound and back off.
  ASSERT_TRUE(
      wait_until([&] { return count(capture_, "Error trying to connect to server", log::Level::Warn) >= 1; }, kWait));

  // Forwarding again lets a renewal through; waiting for a hello on any later socket confirms it.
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
  // An extra pause lets any duplicate arrive before comparing, so a resent record would show.
  std::this_thread::sleep_for(200ms);
  std::vector<std::string> received;
  // Collects each socket's frames after its leading hello, in connection order. The result must
  // equal the records exactly: none lost, none repeated, order kept.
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

// Frames arrive as text, as binary non-JSON bytes, as binary JSON and as an empty ping.
TEST_F(ConnectionTaskTest, IncomingFramesReachTheHandlerUnchangedWhileTheLogIsMasked) {
  TestSignalingServer server(certificates().local);
  const std::string prefix = "<" + server.address() + "> - ";
  connect(server.address(), V::Off);
  ASSERT_TRUE(server.wait_for_frames(1, kWait));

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

  // The empty ping is sent last, and the handler refuses it. Waiting for its failure means the
  // earlier frames have been processed.
  ASSERT_TRUE(wait_until([&] { return count(capture_, "Failed to process message", log::Level::Warn) >= 1; }, kWait));

  // Text and binary JSON alike, unchanged; the ping's empty payload too.
  EXPECT_EQ(handler_.handled(), (std::vector<std::string>{init_session, R"({"type":"unknownType"})", ""}));

  const auto received = capture_.find(prefix + "Received: ", log::Level::Debug, kTarget);
  ASSERT_EQ(received.size(), 4u);
  // accessToken and the TURN username and password are logged as ***; everything else is logged
  // verbatim.
  EXPECT_EQ(received[0].message,
            prefix + "Received: " +
                R"({"type":"initSession","targetId":"cam-1","accessToken":"***",)"
                R"("stunServers":[{"urls":["stun:127.0.0.1:3478"]}],)"
                R"("turnServers":[{"urls":["turn://127.0.0.1:3478"],"username":"***","password":"***"}],)"
                R"("correlationId":"corr-1","data":{"apiVersion":"1.0","sessionId":"sess-1","method":"initSession",)"
                R"("params":{"type":"live"},"type":"request"}})");
  // The binary non-JSON frame is logged by its length only.
  EXPECT_EQ(received[1].message, prefix + "Received: Binary Data<length=3>");
  EXPECT_EQ(received[2].message, prefix + R"(Received: {"type":"unknownType"})");
  EXPECT_EQ(received[3].message, prefix + "Received: ");

  EXPECT_EQ(capture_.find(prefix + "Non-text message received", log::Level::Warn, kTarget).size(), 1u);
  // Only the refused empty text failed; its error follows the shown frame.
  const auto failed = capture_.find("Failed to process message", log::Level::Warn, kTarget);
  ASSERT_EQ(failed.size(), 1u);
  // Exact format: a space before the colon, then the handler's error text.
  EXPECT_EQ(failed[0].message, prefix + "Failed to process message : not a record");

  expect_not_logged(capture_, {"tok-SECRET", "turnuserSECRET", "turnpassSECRET", "secret-pw"});
}

TEST_F(ConnectionTaskTest, APanicWhileHandlingAControlFrameEndsTheTask) {
  struct Case {
    const char* name;
    // Pointer to either server send method; both share this signature.
    void (TestSignalingServer::*send)(std::string, std::optional<std::size_t>);
  };
  for (const Case& c : {Case{"ping", &TestSignalingServer::send_ping}, Case{"text", &TestSignalingServer::send_text}}) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::vector<std::string> panics;
    // The hook captures locals by reference, so it is reset below before mutex and panics go out
    // of scope.
    set_panic_hook([&](const PanicInfo& info) {
      std::lock_guard lock(mutex);
      panics.push_back(info.message.value_or(""));
    });
    TestSignalingServer server(certificates().local);
    auto connection = BodyWornSignalingServerConnection::create(
        TarvoConnectionData{server.address(), "u", "p", std::nullopt}, V::Off);
    ASSERT_TRUE(connection);
    // A local task with its own handler that panics on "boom", kept apart from the fixture's
    // task_.
    auto task = spawn_cancellable(runtime_.executor(), BodyWornSignalingServerConnection::process_messages(
                                                           *connection,
                                                           [](std::string_view text) -> VoidResult {
                                                             if (text == "boom") panic("handler failed");
                                                             return {};
                                                           },
                                                           delay_source(delays_)));
    ASSERT_TRUE(server.wait_for_frames(1, kWait));
    (server.*c.send)("boom", std::nullopt);
    // The server sees the socket end after the panic.
    ASSERT_TRUE(server.wait_for_end(1, kWait));
    ASSERT_TRUE(wait_until(
        [&] {
          std::lock_guard lock(mutex);
          return panics.size() == 1;
        },
        kWait));
    // After a pause there is still only one connection, so the task did not reconnect.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.connection_count(), 1u) << "the task went on";
    set_panic_hook({});
    EXPECT_EQ(panics.at(0), "handler failed");
  }
}

// Cancelling closes the socket without a renewal and without a receive failure being reported.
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

// With the real Delay, the refused first attempt waits 10 real seconds, which is why frames get 20
// s. Exactly two upgrade requests were made: the refused one and the accepted one.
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

// With validation Off against a self-signed server, the client must offer exactly this list of
// signature schemes, in this order.
TEST_F(ConnectionTaskTest, OffOffersExactlyTheEightSignatureSchemes) {
  TestSignalingServer server(certificates().self_signed);
  connect(server.address(), V::Off);
  ASSERT_TRUE(server.wait_for_frames(1, kWait));
  EXPECT_EQ(server.upgrade_requests().at(0).client_signature_schemes,
            (std::vector<std::uint16_t>{0x0401, 0x0501, 0x0601, 0x0804, 0x0805, 0x0806, 0x0403, 0x0503}));
}

// certificate is a function rather than a reference. The Values are built at static
// initialisation, and a function defers building the certificates until a test runs.
struct TlsCase {
  const char* name;
  const IssuedCertificate& (*certificate)();
  V mode;
  // Host the client dials; the server's port is appended.
  const char* host;
  // Whether a hello is expected, or repeated connect failures.
  bool connects;
};

class TlsModeTest : public ConnectionTaskTest, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(TlsModeTest, ChecksTheServerCertificateAsTheModeSays) {
  const TlsCase& c = GetParam();
  TestSignalingServer server(c.certificate());
  // Dials the case's host rather than server.address(), so the name checked against the
  // certificate varies.
  connect(std::string(c.host) + ":" + std::to_string(server.port()), c.mode);
  if (c.connects) {
    ASSERT_TRUE(server.wait_for_frames(1, kWait));
    EXPECT_FALSE(hello_id(server.frames().at(0).payload).empty());
  } else {
    // At least two connect failures show the task keeps failing on retries. With no upgrade
    // request, TLS failed before any HTTP.
    ASSERT_TRUE(wait_until(
        [&] { return count(capture_, "Error trying to connect to server: ", log::Level::Warn) >= 2; }, kWait));
    EXPECT_EQ(server.connection_count(), 0u);
    EXPECT_TRUE(server.upgrade_requests().empty());
  }
}

// Getters for TlsCase; each builds the certificates on its first call.
const IssuedCertificate& local_certificate() { return certificates().local; }
const IssuedCertificate& other_host_certificate() { return certificates().other_host; }
const IssuedCertificate& self_signed_certificate() { return certificates().self_signed; }

// On checks both the chain (test CA) and the name. IgnoreAddress checks the chain but not the
// name. Off checks neither.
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
