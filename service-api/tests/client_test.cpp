/*
 * Tests the service API client against a TLS NATS broker started by the fixture, with a separate
 * peer connection acting as the other side of the bus. The first test covers the instance id, the
 * correlation id form and the error texts. The others publish and subscribe through
 * `KvoServiceApiClient` and check the headers and body sent, stream filtering by the `messageId`
 * header, the behaviour after the connection closes, and unsubscribing when a stream is dropped.
 * Each fixture test creates a subscription before the peer publishes, and flushes so the broker
 * holds it first.
 */
#include "kvo_service_api/client.hpp"

#include <regex>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nats/nats.h>

#include "kvo_testing/nats_server.hpp"
#include "kvo_testing/nats_test_client.hpp"
#include "kvo_testing/test_runtime.hpp"
#include "kvo_testing/wait_until.hpp"

namespace kvo_service_api {
namespace {

using namespace std::chrono_literals;
using PublishOp = OstrelStreamingPublishStreamServerInfoOperation;
using UseServersOp = OstrelStreamingUseSignalingServersOperation;
using EventOp = OstrelStreamingStreamServerInfoOperation;

// 32 lowercase hex digits with no dashes; the 13th is the version digit 4 and the 17th is one of
// 8, 9, a or b.
bool is_simple_uuid_v4(const std::string& id) {
  static const std::regex form("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  return std::regex_match(id, form);
}

TEST(ServiceApiBasics, IdentityCorrelationIdsAndErrorTexts) {
  EXPECT_EQ(ApplicationInstanceId("norq_corvane", "stream-server-info").text(), "norq_corvane:stream-server-info");

  std::set<std::string> ids;
  // 100 draws must be pairwise distinct, so the set must keep all 100.
  for (int i = 0; i < 100; ++i) {
    const auto id = create_correlation_id();
    EXPECT_TRUE(is_simple_uuid_v4(id)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 100u);

  const NatsError nats{21, "Connection Closed"};
  const JsonError json{"missing field `id`"};
  struct Case {
    std::string text;
    std::string debug;
    corvane::Error error;
    std::string expected_text;
    std::string expected_debug;
  };
  // Each case holds one variant's three renderings next to the expected text and debug form.
  const Case cases[] = {
      {PublishError::nats_error(nats).text(), PublishError::nats_error(nats).debug_text(),
       PublishError::nats_error(nats).to_error(), "Error publishing message: Connection Closed",
       R"(NatsError("Connection Closed"))"},
      {SubscribeError::nats_error(nats).text(), SubscribeError::nats_error(nats).debug_text(),
       SubscribeError::nats_error(nats).to_error(), "Error subscribing: Connection Closed",
       R"(NatsError("Connection Closed"))"},
      {SubscribeError::unexpected_message(json).text(), SubscribeError::unexpected_message(json).debug_text(),
       SubscribeError::unexpected_message(json).to_error(),
       "Failed to deserialize received message: missing field `id`", R"(UnexpectedMessage("missing field `id`"))"},
      {ConnectionError::nats_error(nats).text(), ConnectionError::nats_error(nats).debug_text(),
       ConnectionError::nats_error(nats).to_error(), "Error connecting to NATS server: Connection Closed",
       R"(NatsError("Connection Closed"))"},
      {RequestError::nats_error(nats).text(), RequestError::nats_error(nats).debug_text(),
       RequestError::nats_error(nats).to_error(), "Error sending request: Connection Closed",
       R"(NatsError("Connection Closed"))"},
      {RequestError::unexpected_message(json).text(), RequestError::unexpected_message(json).debug_text(),
       RequestError::unexpected_message(json).to_error(), "Failed to deserialize reply message: missing field `id`",
       R"(UnexpectedMessage("missing field `id`"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, c.expected_text);
    EXPECT_EQ(c.debug, c.expected_debug);
    EXPECT_EQ(c.error.message(), c.expected_text);
    ASSERT_NE(c.error.cause(), nullptr);
    // The cause is either the NATS text or the JSON text, never the action phrase.
    EXPECT_TRUE(c.error.cause()->message() == nats.text || c.error.cause()->message() == json.text);
  }
  // Formatting through fmt gives the same text as `text()`.
  EXPECT_EQ(fmt::format("{}", PublishError::nats_error(nats)), "Error publishing message: Connection Closed");
}

// The program's side of the bus: a client over a connection of its own.
class ServiceApiClientTest : public ::testing::Test {
 protected:
  // The connection uses TLS with a client certificate issued by the broker's CA. The options are
  // destroyed whether or not the connect succeeded, and a failure throws so the test stops.
  ServiceApiClientTest() : peer_(broker_) {
    const auto cert = broker_.issue_client_certificate("program");
    natsOptions* opts = nullptr;
    natsOptions_Create(&opts);
    const auto url = broker_.url();
    natsStatus s = natsOptions_SetURL(opts, url.c_str());
    if (s == NATS_OK) s = natsOptions_SetSecure(opts, true);
    if (s == NATS_OK) s = natsOptions_LoadCATrustedCertificates(opts, broker_.pki().ca_cert().c_str());
    if (s == NATS_OK) s = natsOptions_LoadCertificatesChain(opts, cert.cert.c_str(), cert.key.c_str());
    natsConnection* nc = nullptr;
    if (s == NATS_OK) s = natsConnection_Connect(&nc, opts);
    natsOptions_Destroy(opts);
    if (s != NATS_OK) throw std::runtime_error("connect failed");
    // Kept only to flush and close; the client owns the connection and destroys it, so the fixture
    // never destroys it.
    raw_connection_ = nc;
    client_.emplace(adopt_nats_connection(nc), ApplicationInstanceId("norq_corvane", "stream-server-info"));
  }

  template <Operation O>
  Subscription<O> subscribe() {
    // The subscription is made through the test runtime and any error is turned into a thrown
    // exception.
    auto sub = runtime_.run(client_->subscribe<O>());
    if (!sub) throw std::runtime_error(sub.error().text());
    // The broker must hold the subscription before the peer publishes.
    EXPECT_EQ(natsConnection_FlushTimeout(raw_connection_, 5000), NATS_OK);
    return std::move(*sub);
  }

  template <Operation O>
  typename Subscription<O>::Item next(Subscription<O>& sub) {
    // A stream that yields nothing within 10 s fails the test instead of hanging it.
    auto item = runtime_.run(sub.next(), 10s);
    if (!item) throw std::runtime_error("subscription ended");
    return std::move(*item);
  }

  // Declaration order matters: `peer_` is built from `broker_`, and on destruction `client_` goes
  // first and `broker_` last.
  kvo_testing::NatsServer broker_;
  kvo_testing::NatsTestClient peer_;
  kvo_testing::TestRuntime runtime_;
  natsConnection* raw_connection_ = nullptr;
  std::optional<KvoServiceApiClient> client_;
};

TEST_F(ServiceApiClientTest, PublishSendsExactlyTheFiveHeadersAndTheCompactBody) {
  peer_.subscribe(std::string(EventOp::subject));
  // Two publishes check that each message gets its own correlation id.
  for (int i = 0; i < 2; ++i) {
    auto published = runtime_.run(client_->publish<EventOp>(OstrelStreamingStreamServerInfoEventV1{8443}));
    ASSERT_TRUE(published.has_value()) << published.error().text();
  }
  // Collects whatever the peer receives within 500 ms; exactly two messages must arrive.
  auto messages = peer_.collect(500ms);
  ASSERT_EQ(messages.size(), 2u);
  std::string first_correlation;
  for (const auto& m : messages) {
    EXPECT_EQ(m.subject, "internal.ostrel-streaming.events");
    EXPECT_EQ(m.body, R"({"tcpPort":8443})");
    ASSERT_EQ(m.headers.size(), 5u);
    // No header may be repeated.
    for (const auto& [name, values] : m.headers) EXPECT_EQ(values.size(), 1u) << name;
    EXPECT_EQ(m.header_values("messageVersion"), std::vector<std::string>{"1.0.0"});
    EXPECT_EQ(m.header_values("applicationInstanceId"), std::vector<std::string>{"norq_corvane:stream-server-info"});
    EXPECT_EQ(m.header_values("headerVersion"), std::vector<std::string>{"2.0.0"});
    EXPECT_EQ(m.header_values("messageId"), std::vector<std::string>{"ostrelStreamingStreamServerInfoEvent"});
    const auto correlation = m.header_values("correlationId");
    ASSERT_EQ(correlation.size(), 1u);
    EXPECT_TRUE(is_simple_uuid_v4(correlation[0])) << correlation[0];
    // On the first pass this compares with the empty string; on the second it checks the id
    // changed.
    EXPECT_NE(correlation[0], first_correlation);
    first_correlation = correlation[0];
  }
}

TEST_F(ServiceApiClientTest, StreamsYieldOnlyMessagesNamingTheirOperation) {
  auto use_servers = subscribe<UseServersOp>();
  auto publish_commands = subscribe<PublishOp>();
  const std::string subject = "internal.ostrel-streaming";
  const std::string use_id = "ostrelStreamingUseSignalingServersCommand";
  const std::string publish_id = "ostrelStreamingPublishStreamServerInfoCommand";
  const auto list = [](const std::string& id) {
    return R"({"signalingServers":[{"id":")" + id + R"(","address":"a","port":1,"username":"u","password":"p"}]})";
  };

  // The first item for the publish-command stream.
  peer_.publish(subject, {{"messageId", publish_id}}, "{}");
  // The value differs only in letter case, so neither stream yields it.
  peer_.publish(subject, {{"messageId", "OstrelStreamingUseSignalingServersCommand"}}, list("letter-case-of-value"));
  // The header name is matched case-sensitively, so "messageid" is not seen.
  peer_.publish(subject, {{"messageid", use_id}}, list("letter-case-of-name"));
  // With no headers, nothing matches.
  peer_.publish(subject, {}, list("no-headers"));
  // Only the first value of the header counts, so "other" excludes this message.
  peer_.publish(subject, {{"messageId", "other"}, {"messageId", use_id}}, list("second-value"));
  peer_.publish(subject, {{"messageId", use_id}, {"messageId", "other"}}, list("first-value"));
  // An empty body still matches the operation and arrives as a parse error item, after which the
  // stream continues.
  peer_.publish(subject, {{"messageId", use_id}}, "");
  peer_.publish(subject, {{"messageId", use_id}}, list("after-error"));
  // A one-element array against a struct with no fields fails on its length.
  peer_.publish(subject, {{"messageId", publish_id}}, "[1]");

  auto first = next(use_servers);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->signalingServers.at(0).id, "first-value");
  auto empty_body = next(use_servers);
  // The bad body is delivered as an `UnexpectedMessage` error, not skipped.
  ASSERT_FALSE(empty_body.has_value());
  EXPECT_EQ(empty_body.error().kind(), SubscribeError::Kind::UnexpectedMessage);
  EXPECT_EQ(empty_body.error().text().rfind("Failed to deserialize received message: parse error", 0), 0u)
      << empty_body.error().text();
  auto after = next(use_servers);
  ASSERT_TRUE(after.has_value()) << after.error().text();
  EXPECT_EQ(after->signalingServers.at(0).id, "after-error");

  auto command = next(publish_commands);
  EXPECT_TRUE(command.has_value());
  auto bad_command = next(publish_commands);
  ASSERT_FALSE(bad_command.has_value());
  EXPECT_EQ(bad_command.error().text(),
            "Failed to deserialize received message: invalid length 1, expected struct "
            "OstrelStreamingPublishStreamServerInfoCommandV1 with 0 elements");

  // Nothing else was queued in between: the next items are these markers.
  peer_.publish(subject, {{"messageId", use_id}}, list("marker"));
  peer_.publish(subject, {{"messageId", publish_id}}, "{}");
  // Getting the markers next proves that none of the filtered messages were queued ahead of them.
  auto marker = next(use_servers);
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->signalingServers.at(0).id, "marker");
  EXPECT_TRUE(next(publish_commands).has_value());
}

TEST_F(ServiceApiClientTest, ClosedConnectionEndsStreamsAndRefusesPublishAndSubscribe) {
  auto use_servers = subscribe<UseServersOp>();
  // Closing the connection completes the subscription, whose callback frees the sending end and so
  // ends the stream.
  natsConnection_Close(raw_connection_);

  // The ended stream yields no item.
  auto ended = runtime_.run(use_servers.next(), 10s);
  EXPECT_FALSE(ended.has_value());

  auto published = runtime_.run(client_->publish<EventOp>(OstrelStreamingStreamServerInfoEventV1{1}));
  ASSERT_FALSE(published.has_value());
  // Publishing on the closed connection reports the NATS text under the publish phrase.
  EXPECT_EQ(published.error().text(), "Error publishing message: Connection Closed");

  auto subscribed = runtime_.run(client_->subscribe<PublishOp>());
  ASSERT_FALSE(subscribed.has_value());
  EXPECT_EQ(subscribed.error().kind(), SubscribeError::Kind::NatsError);
  EXPECT_EQ(subscribed.error().text(), "Error subscribing: Connection Closed");
}

TEST_F(ServiceApiClientTest, DroppingTheStreamUnsubscribes) {
  {
    auto use_servers = subscribe<UseServersOp>();
    // The helper's flush makes the broker count exact right away.
    EXPECT_EQ(broker_.subscription_count("internal.ostrel-streaming"), 1u);
  }
  // Dropping the stream unsubscribes, but the broker sees it only later, so the count is polled
  // for up to 5 s.
  EXPECT_TRUE(
      kvo_testing::wait_until([&] { return broker_.subscription_count("internal.ostrel-streaming") == 0u; }, 5s));
}

}  // namespace
}  // namespace kvo_service_api
