/*
 * Drives the task that announces the server TCP port on the bus against a real broker, with a test
 * peer that sends commands and reads the announcements. Each test starts one announcement attempt,
 * or the retrying loop with an injected delay, through the fixture. It then checks what reaches
 * the event subject, which WARN and debug lines the capture holds, and how many program
 * connections the broker sees. Every test that starts a stoppable attempt cancels it before
 * returning, so the attempt's connection is closed while the runtime still runs.
 */
#include "kvo_corvane/bus/port_announcement.hpp"

#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "bus_fixture.hpp"

namespace kvo_corvane {
namespace {

using namespace kvo_corvane::testing;
using kvo_testing::ReceivedMessage;

// Exact error text for a command whose body is the JSON string "x": the decoder expects an object
// of the publish-command type.
const std::string kBadCommandError =
    R"(Failed to deserialize received message: invalid type: string "x", expected struct )"
    "OstrelStreamingPublishStreamServerInfoCommandV1";

// Checks one announcement in full: the event subject, a body of exactly {"tcpPort":N}, and exactly
// five headers with the fixed ids and versions. The correlationId must be 32 lowercase hex
// characters. The ASSERTs here leave only this helper, so the calling test goes on after a missing
// message.
void expect_announcement(const std::optional<ReceivedMessage>& m, const std::string& port) {
  ASSERT_TRUE(m.has_value()) << "no announcement";
  EXPECT_EQ(m->subject, kEventSubject);
  EXPECT_EQ(m->body, R"({"tcpPort":)" + port + "}");
  ASSERT_EQ(m->headers.size(), 5u);
  using V = std::vector<std::string>;
  EXPECT_EQ(m->header_values("messageId"), V{"ostrelStreamingStreamServerInfoEvent"});
  EXPECT_EQ(m->header_values("messageVersion"), V{"1.0.0"});
  EXPECT_EQ(m->header_values("headerVersion"), V{"2.0.0"});
  EXPECT_EQ(m->header_values("applicationInstanceId"), V{"norq_corvane:stream-server-info"});
  const auto correlation = m->header_values("correlationId");
  ASSERT_EQ(correlation.size(), 1u);
  EXPECT_TRUE(std::regex_match(correlation[0], std::regex("[0-9a-f]{32}"))) << correlation[0];
}

// Bounds the wait for a task's result, so a task that never ends fails the test instead of
// blocking it. get() rethrows whatever the task threw.
template <class T>
T wait_result(std::future<T>& f, std::chrono::seconds bound = std::chrono::seconds(20)) {
  if (f.wait_for(bound) != std::future_status::ready) throw std::runtime_error("task still running");
  return f.get();
}

using PortAnnouncement = BusTaskTest;

// Subscribing before the attempt starts is what lets the peer see the announcement made on
// connect.
TEST_F(PortAnnouncement, AnnouncesOnConnectAndOnEachPublishCommandOnly) {
  peer_.subscribe(kEventSubject);
  auto attempt = start_stoppable(publish_server_tcp_port_events_inner(8443));

  // The first announcement comes from connecting, with no command sent.
  expect_announcement(peer_.next(10s), "8443");
  // Core NATS drops a message that has no subscriber, so commands are published only once the
  // program's subscription on the command subject exists.
  ASSERT_TRUE(wait_for_subscriber());
  ASSERT_TRUE(wait_for_log("Publish server TCP port"));
  // Log records from here on belong to the two commands below.
  const std::size_t before = capture_.records().size();

  // The use-servers command comes first and must be ignored. The publish command after it gets
  // exactly one announcement, and the 500 ms check shows that no second one follows.
  peer_.publish(kCommandSubject, {{"messageId", kUseServersCommandId}}, R"({"signalingServers":[]})");
  peer_.publish(kCommandSubject, {{"messageId", kPublishCommandId}}, "{}");
  expect_announcement(peer_.next(10s), "8443");
  EXPECT_FALSE(peer_.next(500ms).has_value());
  // The use-servers command left no trace.
  EXPECT_EQ(messages_since(before),
            (std::vector<std::string>{"Received event: OstrelStreamingPublishStreamServerInfoCommandV1",
                                      "Publish server TCP port"}));

  // Commands that do not decode are skipped unanswered, each with its WARN;
  // the next good one is answered on the same connection.
  for (const std::string& body : std::vector<std::string>{R"("x")", "", "{", std::string(1000 * 1024, '[')}) {
    // Each bad body is followed by a good command. That command gets exactly one announcement
    // within a second, which shows that the bad one cost neither the connection nor a retry.
    peer_.publish(kCommandSubject, {{"messageId", kPublishCommandId}}, body);
    peer_.publish(kCommandSubject, {{"messageId", kPublishCommandId}}, "{}");
    expect_announcement(peer_.next(1s), "8443");
    EXPECT_FALSE(peer_.next(200ms).has_value());
  }
  const auto warnings = capture_.find("Failed to handle server TCP port publication: ", corvane::log::Level::Warn);
  // One WARN for each of the four bad bodies; only the first one's text is checked exactly.
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_EQ(warnings[0].message, "Failed to handle server TCP port publication: " + kBadCommandError);
  // Bad commands must not end the attempt, open a second connection or start the 30-second
  // reconnect delay.
  EXPECT_EQ(attempt.result.wait_for(0s), std::future_status::timeout) << "the attempt ended";
  EXPECT_EQ(program_connections().size(), 1u);
  EXPECT_TRUE(capture_.find("Delay 30 seconds before reconnect").empty());

  // Its end closes the connection and ends the status-event task.
  attempt.cancel();
  // Cancelling a connected attempt is its only way out; it ends with operation_aborted as a
  // system_error.
  EXPECT_THROW(wait_result(attempt.result), boost::system::system_error);
  EXPECT_TRUE(wait_for_log("End processing NATS client status events"));
  // The broker may report the closed socket a little later, so this polls.
  EXPECT_TRUE(kvo_testing::wait_until([&] { return program_connections().empty(); }, 5s));
}

// A broker restart has to be handled inside the running attempt: the client reconnects, announces
// once more and keeps its subscription.
TEST_F(PortAnnouncement, BrokerRestartIsReportedAndAnnouncedAgainOnTheSameAttempt) {
  auto attempt = start_stoppable(publish_server_tcp_port_events_inner(443));
  // The announcement made on connect is the one message the broker has received from the program.
  ASSERT_TRUE(kvo_testing::wait_until(
      [&] {
        auto p = program_connections();
        return p.size() == 1 && p[0].messages_in == 1;
      },
      10s));

  // The restarted broker counts messages from zero again, so the later check for exactly one
  // message counts only the re-announcement.
  broker_.restart();
  ASSERT_TRUE(wait_for_log("NATS client status updated: disconnected"));
  ASSERT_TRUE(wait_for_log("NATS client status updated: connected", 2, 30s));
  // The order must be connected, then disconnected, then connected again, matched by the index of
  // each log line.
  EXPECT_LT(index_of("NATS client status updated: connected"), index_of("NATS client status updated: disconnected"));
  EXPECT_LT(index_of("NATS client status updated: disconnected"), index_of("NATS client status updated: connected", 1));
  // Exactly one announcement reached the restarted broker, over the one connection.
  ASSERT_TRUE(kvo_testing::wait_until(
      [&] {
        auto p = program_connections();
        return p.size() == 1 && p[0].messages_in >= 1;
      },
      10s));
  // The pause lets a duplicate announcement arrive, so the exact count below would catch it.
  std::this_thread::sleep_for(500ms);
  auto after = program_connections();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].messages_in, 1u);
  EXPECT_EQ(attempt.result.wait_for(0s), std::future_status::timeout) << "the attempt ended";

  // The subscription survived the restart: a command is answered.
  kvo_testing::NatsTestClient peer(broker_, "test-peer-after-restart");
  peer.subscribe(kEventSubject);
  ASSERT_TRUE(wait_for_subscriber());
  peer.publish(kCommandSubject, {{"messageId", kPublishCommandId}}, "{}");
  expect_announcement(peer.next(10s), "443");
  attempt.cancel();
  EXPECT_THROW(wait_result(attempt.result), boost::system::system_error);
}

// With the port unset, the first two attempts fail. The injected delay sets the port on its second
// call, so the third attempt connects.
TEST_F(PortAnnouncement, EveryAttemptIsFollowedByThirtySecondsAndReadsTheSettingsAgain) {
  unsetenv("KVO_NATS_BROKER_PORT");
  peer_.subscribe(kEventSubject);
  std::mutex mutex;
  std::vector<std::chrono::seconds> delays;
  std::vector<bool> closed_before_delay;
  // Records each requested wait in whole seconds. It also records whether the broker had already
  // dropped the failed attempt's connection before the delay began.
  const corvane::Delay delay([&](std::chrono::milliseconds wait) -> boost::asio::awaitable<void> {
    std::size_t n = 0;
    {
      std::lock_guard lock(mutex);
      delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(wait));
      // The broker may take a moment to see the socket go.
      closed_before_delay.push_back(kvo_testing::wait_until([&] { return program_connections().empty(); }, 5s));
      n = delays.size();
    }
    // Runs outside the lock; after this call the next attempt reads the port again from the
    // environment.
    if (n == 2) set("KVO_NATS_BROKER_PORT", std::to_string(broker_.port()));
    co_return;
  });
  // The outer loop: attempt, WARN, 30-second delay, and again.
  auto loop = start_stoppable(publish_server_tcp_port_events(8443, delay));

  // Attempt 3 connects and announces, and stays through a command that does not decode.
  expect_announcement(peer_.next(15s), "8443");
  ASSERT_TRUE(wait_for_subscriber());
  EXPECT_EQ(program_connections().size(), 1u);
  // A body that does not decode is skipped. Attempt 3 stays connected and answers the good command
  // after it.
  peer_.publish(kCommandSubject, {{"messageId", kPublishCommandId}}, R"("x")");
  peer_.publish(kCommandSubject, {{"messageId", kPublishCommandId}}, "{}");
  expect_announcement(peer_.next(10s), "8443");
  loop.cancel();
  EXPECT_THROW(wait_result(loop.result), boost::system::system_error);

  // Exactly two delays: the cancel ends the connected third attempt without a third delay.
  EXPECT_EQ(delays, std::vector<std::chrono::seconds>(2, std::chrono::seconds(30)));
  EXPECT_EQ(closed_before_delay, std::vector<bool>(2, true));
  const auto warnings = capture_.find("Failed to handle server TCP port publication", corvane::log::Level::Warn);
  // Two "not set" failures from the first attempts and one bad command in attempt 3, in that
  // order.
  ASSERT_EQ(warnings.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(warnings[i].message,
              "Failed to handle server TCP port publication: Environment variable 'KVO_NATS_BROKER_PORT' is not set.");
    EXPECT_EQ(warnings[i].target, "kvo_corvane");
  }
  EXPECT_EQ(warnings[2].message, "Failed to handle server TCP port publication: " + kBadCommandError);
  EXPECT_EQ(capture_.find("Delay 30 seconds before reconnect", corvane::log::Level::Debug).size(), 2u);
  // Each WARN line of a failed attempt comes before its delay line.
  for (std::size_t i = 0; i < 2; ++i) {
    // Pairs the i-th failure WARN with the i-th delay line and requires the WARN to come first.
    EXPECT_LT(index_of("Failed to handle server TCP port publication", i),
              index_of("Delay 30 seconds before reconnect", i));
  }
}

// Each broken setting must end a single attempt at once with an error whose message starts with
// the given text.
TEST_F(PortAnnouncement, ConnectionSettingsFailuresEndTheAttemptWithTheirText) {
  struct Case {
    std::string variable;
    std::string value;  // empty: unset
    std::string error;
  };
  const Case cases[] = {
      {"KVO_CLIENT_CERTIFICATE_PATH", "", "Environment variable 'KVO_CLIENT_CERTIFICATE_PATH' is not set."},
      {"KVO_CLIENT_PRIVATE_KEY_PATH", "", "Environment variable 'KVO_CLIENT_PRIVATE_KEY_PATH' is not set."},
      {"KVO_CLIENT_CERTIFICATE_PATH", "/nonexistent/cert.pem",
       "Error loading certificate chain '/nonexistent/cert.pem'"},
      {"KVO_NATS_BROKER_PORT", "notaport", "invalid port 'notaport'"},
  };
  for (const auto& c : cases) {
    const std::string saved = *corvane::platform::env_var(c.variable);
    // An empty value in the table stands for unsetting the variable.
    if (c.value.empty()) {
      unsetenv(c.variable.c_str());
    } else {
      set(c.variable, c.value);
    }
    auto result = runtime_.run(publish_server_tcp_port_events_inner(1));
    ASSERT_FALSE(result.has_value()) << c.variable;
    // rfind(text, 0) == 0 is a prefix test: the error message must begin with the expected text.
    EXPECT_EQ(result.error().message().rfind(c.error, 0), 0u) << result.error().message();
    set(c.variable, saved);
  }
  // None of the failed attempts may leave a connection open on the broker.
  EXPECT_TRUE(program_connections().empty());
}

}  // namespace
}  // namespace kvo_corvane
