// Registries and message dispatch of SessionManager, without media: the
// requested and initialized stages, errors, lock poisoning, TURN URLs.
#include "corvane/sessions/session_manager.hpp"

#include <chrono>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/logging/logging.hpp"
#include "corvane/signaling/signaling_messages.hpp"
#include "kvo_testing/receive_blocking.hpp"
#include "session_manager_internal.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* init_answer_text = R"({
  "type": "initSession", "targetId": "answer-target", "accessToken": "token-VALUE-42",
  "stunServers": [{"urls": ["stun:127.0.0.1:3478", "stun:unused:1"]}, {"urls": ["stun:unused:2"]}],
  "turnServers": [{"urls": ["turn://127.0.0.1:3478?transport=udp", "turn:127.0.0.1:3479", "turns://127.0.0.1:5349"],
                   "username": "USER-name", "password": "PASS:word"},
                  {"urls": ["turn:unused:1"], "username": "x", "password": "y"}],
  "correlationId": "c1",
  "data": {"apiVersion": "1.0", "sessionId": "s1", "method": "initSession", "params": {"type": "live"},
           "type": "request"}
})";

json init_answer() { return json::parse(init_answer_text); }

json init_answer(const std::string& correlation_id, const std::string& session_id = "s1") {
  json answer = init_answer();
  answer["correlationId"] = correlation_id;
  answer["data"]["sessionId"] = session_id;
  return answer;
}

json signaling(json data, std::optional<std::string> correlation_id = "sc1") {
  json message = {{"type", "signaling"}, {"data", std::move(data)}};
  if (correlation_id) message["correlationId"] = *correlation_id;
  return message;
}

void poison(auto& lock) {
  try {
    auto guard = lock.write();
    throw std::runtime_error("panic while holding the lock");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(lock.is_poisoned());
}

class SessionManagerTest : public ::testing::Test {
 protected:
  Receiver<HttpResponse> request(const std::string& correlation_id, const std::string& target_id = "camera-7") {
    auto [sender, receiver] = make_channel<HttpResponse>();
    auto sessions = SessionManagerInternals::requested_sessions(*manager).write();
    (*sessions)->insert_or_assign(correlation_id, RequestedSession{target_id, std::move(sender), std::nullopt});
    return std::move(receiver);
  }

  VoidResult handle(const json& message) { return manager->handle_signaling_message(message.dump()); }

  bool is_requested(const std::string& correlation_id) {
    return (*SessionManagerInternals::requested_sessions(*manager).read())->contains(correlation_id);
  }

  std::optional<InitializedSession> initialized(const std::string& session_id) {
    auto sessions = SessionManagerInternals::initialized_sessions(*manager).read();
    auto it = (*sessions)->find(session_id);
    if (it == (*sessions)->end()) return std::nullopt;
    return it->second;
  }

  // Messages of the session manager only (GStreamer and others may log too).
  std::vector<std::string> manager_lines() const {
    std::vector<std::string> lines;
    for (const auto& record : capture.records())
      if (record.target == session_manager_target) lines.push_back(record.message);
    return lines;
  }

  boost::asio::io_context io;
  OutgoingSender outgoing =
      std::make_shared<Sender<SignalingServerMessage>>(make_channel<SignalingServerMessage>().first);
  std::shared_ptr<SessionManager> manager = SessionManager::create(outgoing, io.get_executor());
  log::Capture capture;
};

TEST_F(SessionManagerTest, RequestedSessionIsRemovedOnce) {
  auto response = request("c1");
  auto missing = manager->try_remove_requested_session("C1");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  EXPECT_TRUE(is_requested("c1"));

  auto first = manager->try_remove_requested_session("c1");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->target_id, "camera-7");
  auto second = manager->try_remove_requested_session("c1");
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
}

TEST_F(SessionManagerTest, PoisonedLocksNameTheLockAndChangeNoMap) {
  auto response = request("c1");
  ASSERT_TRUE(handle(init_answer()));
  auto pending = request("c2");
  capture.clear();

  poison(SessionManagerInternals::requested_sessions(*manager));
  auto removed = manager->try_remove_requested_session("c2");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "Failed to acquire requested sessions lock: PoisonError { .. }");
  json answer = init_answer();
  answer["correlationId"] = "c2";
  auto handled = handle(answer);
  ASSERT_FALSE(handled);
  EXPECT_EQ(handled.error().message(), "Failed to acquire requested sessions lock: PoisonError { .. }");

  poison(SessionManagerInternals::active_sessions(*manager));
  auto got = manager->try_get_streaming_session("s1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Failed to acquire active sessions lock: PoisonError { .. }");
  auto teardown = manager->remove_active_session("s1");
  ASSERT_FALSE(teardown);
  EXPECT_EQ(teardown.error().message(), "Failed to acquire active sessions lock: PoisonError { .. }");
  EXPECT_TRUE(initialized("s1"));
  EXPECT_TRUE(manager_lines().empty());
}

TEST_F(SessionManagerTest, PoisonedInitializedLockFailsAnswerAndTeardown) {
  auto response = request("c1");
  poison(SessionManagerInternals::initialized_sessions(*manager));
  auto handled = handle(init_answer());
  ASSERT_FALSE(handled);
  EXPECT_EQ(handled.error().message(), "Failed to acquire initialized sessions lock: PoisonError { .. }");
  // The request was taken out: its handler sees the channel close.
  EXPECT_FALSE(is_requested("c1"));
  EXPECT_FALSE(kvo_testing::receive_blocking(response, 1s));
  EXPECT_TRUE(response.is_closed());

  auto teardown = manager->remove_active_session("s1");
  ASSERT_FALSE(teardown);
  EXPECT_EQ(teardown.error().message(), "Failed to acquire initialized sessions lock: PoisonError { .. }");
}

TEST_F(SessionManagerTest, RemovingSessionsThatAreNotActive) {
  EXPECT_TRUE(manager->remove_active_session("nobody"));
  EXPECT_TRUE(manager_lines().empty());

  auto response = request("c1");
  ASSERT_TRUE(handle(init_answer()));
  EXPECT_FALSE(response.is_closed());
  ASSERT_TRUE(manager->remove_active_session("s1"));
  EXPECT_FALSE(initialized("s1"));
  EXPECT_FALSE(kvo_testing::receive_blocking(response, 1s));
  EXPECT_TRUE(response.is_closed());
  EXPECT_TRUE(manager->remove_active_session("s1"));
}

TEST_F(SessionManagerTest, InitSessionAnswerMakesInitializedSession) {
  auto response = request("c1", "camera-from-request");
  ASSERT_TRUE(handle(init_answer()));

  EXPECT_FALSE(is_requested("c1"));
  auto session = initialized("s1");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->session_id, "s1");
  EXPECT_EQ(session->target_id, "camera-from-request");
  EXPECT_EQ(session->ice_configuration.stun_server, "stun:127.0.0.1:3478");
  EXPECT_EQ(session->ice_configuration.turn_urls,
            (std::vector<std::string>{"turn://USER-name:PASS%3Aword@127.0.0.1:3478?transport=udp",
                                      "turns://USER-name:PASS%3Aword@127.0.0.1:5349"}))
      << "URLs without \"://\" are left out";
  EXPECT_FALSE(response.is_closed());

  const auto lines = manager_lines();
  EXPECT_TRUE(capture.contains("STUN server: stun:127.0.0.1:3478"));
  EXPECT_TRUE(capture.contains(
      R"(TURN URLs: ["turn://127.0.0.1:3478?transport=udp", "turn:127.0.0.1:3479", "turns://127.0.0.1:5349"])"));
  auto warned = capture.find("Received invalid TURN URL in InitSessionResponseSignalingMessage {", log::Level::Warn);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(warned[0].message.ends_with(R"(: "turn:127.0.0.1:3479")")) << warned[0].message;
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("token-VALUE-42"), std::string::npos) << line;
    EXPECT_EQ(line.find("USER-name"), std::string::npos) << line;
    EXPECT_EQ(line.find("PASS"), std::string::npos) << line;
  }
}

// An answer near the size limit made of bad TURN URLs: the message is
// rendered once, not once per URL, and the WARNs stop after a burst with a
// line that counts the rest.
TEST_F(SessionManagerTest, ManyInvalidTurnUrlsCostOneRenderingAndABoundedLog) {
  auto response = request("c1", "camera-from-request");
  json answer = init_answer();
  auto& urls = answer["turnServers"][0]["urls"];
  constexpr int kBad = 150'000;
  for (int i = 0; i < kBad; ++i) urls.push_back("x");
  ASSERT_TRUE(handle(answer));
  auto session = initialized("s1");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->ice_configuration.turn_urls.size(), 2u);
  const auto warned = capture.find("Received invalid TURN URL in ", log::Level::Warn);
  EXPECT_LE(warned.size(), 21u);
  const auto left_out = capture.find(" similar lines left out", log::Level::Warn);
  ASSERT_EQ(left_out.size(), 1u);
  EXPECT_EQ(std::stoul(left_out[0].message) + warned.size(), static_cast<std::size_t>(kBad + 1));
}

TEST_F(SessionManagerTest, TurnCredentialsAreFormEncodedAfterTheFirstScheme) {
  const auto message = read_init_session_response_signaling_message(init_answer());
  ASSERT_TRUE(message);
  struct Case {
    std::string url, username, password, expected;
  };
  const Case cases[] = {
      {"turn://host:3478", "user", "pass", "turn://user:pass@host:3478"},
      {"turn://host:3478?transport=tcp", "a:b", "c@d", "turn://a%3Ab:c%40d@host:3478?transport=tcp"},
      {"turns://h/p", "sl/ash", "sp ace", "turns://sl%2Fash:sp+ace@h/p"},
      {"turn://h", "ünï", "€", "turn://%C3%BCn%C3%AF:%E2%82%AC@h"},
      {"turn://h", "*-._~!", "+%&=", "turn://*-._%7E%21:%2B%25%26%3D@h"},
      {"turn://h", "", "", "turn://:@h"},
      {"a://b://c", "u", "p", "a://u:p@b://c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_turn_urls_with_credentials(*message, c.url, c.username, c.password), c.expected) << c.url;
  }
  EXPECT_TRUE(capture.find("Received invalid TURN URL", log::Level::Warn).empty());

  EXPECT_EQ(get_turn_urls_with_credentials(*message, "turn:host:3478", "u", "p"), std::nullopt);
  EXPECT_EQ(get_turn_urls_with_credentials(*message, "", "u", "p"), std::nullopt);
  auto warned = capture.find("Received invalid TURN URL", log::Level::Warn);
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].message, "Received invalid TURN URL in " + debug_string(*message) + R"(: "turn:host:3478")");
  EXPECT_EQ(warned[0].target, session_manager_target);
}

TEST_F(SessionManagerTest, AnswersThatLeaveTheRequestWaiting) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::vector<std::string> expected_lines;
  };
  const Case cases[] = {
      {"data type response",
       [](json& m) { m["data"]["type"] = "response"; },
       {"Received unexpected message type: Some(\"response\")"}},
      {"data type absent", [](json& m) { m["data"].erase("type"); }, {"Received unexpected message type: None"}},
      {"no correlation id", [](json& m) { m.erase("correlationId"); }, {}},
      {"unknown correlation id",
       [](json& m) { m["correlationId"] = "C1"; },
       {"Received initSession message with unknown correlationId: C1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    auto response = request("c1");
    json answer = init_answer();
    c.change(answer);
    EXPECT_TRUE(handle(answer));
    EXPECT_EQ(manager_lines(), c.expected_lines);
    EXPECT_TRUE(is_requested("c1"));
    EXPECT_FALSE(initialized("s1"));
  }

  json without_data = init_answer();
  without_data.erase("data");
  auto refused = handle(without_data);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Missing field 'data' in InitSessionResponseSignalingMessage { "))
      << refused.error().message();
  EXPECT_TRUE(refused.error().message().ends_with(", data: None }"));
  EXPECT_TRUE(is_requested("c1"));
}

TEST_F(SessionManagerTest, AnswersWithoutIceServersCloseTheRequest) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"no STUN server", [](json& m) { m["stunServers"] = json::array(); },
       "No STUN servers provided in initSession response: InitSessionResponseSignalingMessage { "},
      {"no STUN URL", [](json& m) { m["stunServers"][0]["urls"] = json::array(); },
       "No STUN server URLs provided in initSession response: InitSessionResponseSignalingMessage { "},
      {"no TURN server", [](json& m) { m["turnServers"] = json::array(); },
       "No TURN servers provided in initSession response: InitSessionResponseSignalingMessage { "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = request("c1");
    json answer = init_answer();
    c.change(answer);
    auto handled = handle(answer);
    ASSERT_FALSE(handled);
    EXPECT_TRUE(handled.error().message().starts_with(c.error_prefix)) << handled.error().message();
    EXPECT_EQ(handled.error().message().find("token-VALUE-42"), std::string::npos);
    EXPECT_FALSE(is_requested("c1"));
    EXPECT_FALSE(initialized("s1"));
    EXPECT_FALSE(kvo_testing::receive_blocking(response, 1s));
    EXPECT_TRUE(response.is_closed());
  }
}

TEST_F(SessionManagerTest, SecondAnswerForASessionIdReplacesTheFirst) {
  auto first = request("c1");
  auto second = request("c2", "camera-2");
  ASSERT_TRUE(handle(init_answer()));
  json again = init_answer();
  again["correlationId"] = "c2";
  ASSERT_TRUE(handle(again));

  EXPECT_TRUE(first.is_closed());
  EXPECT_FALSE(second.is_closed());
  EXPECT_EQ(initialized("s1")->target_id, "camera-2");

  capture.clear();
  ASSERT_TRUE(handle(again));
  EXPECT_EQ(manager_lines(), std::vector<std::string>{"Received initSession message with unknown correlationId: c2"});
}

TEST_F(SessionManagerTest, ErrorMessageAnswersThePendingRequestWith404) {
  auto response = request("c1");
  ASSERT_TRUE(handle(init_answer()));
  auto other = request("c0");
  auto pending = request("c9", "camera-9");
  capture.clear();

  const json error = {{"type", "error"},       {"reason", "gone"},      {"code", "404"},
                      {"targetId", "ignored"}, {"correlationId", "c9"}, {"password", "hidden-one"}};
  ASSERT_TRUE(handle(error));
  auto answered = kvo_testing::receive_blocking(pending, 1s);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 404u);
  EXPECT_EQ(answered->headers,
            (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/plain; charset=utf-8"}}));
  EXPECT_EQ(std::get<std::string>(answered->body), "Requested target 'camera-9' is unavailable.");
  EXPECT_FALSE(is_requested("c9"));
  EXPECT_TRUE(initialized("s1")) << "initialized sessions are never touched by an error";
  EXPECT_EQ(
      manager_lines(),
      std::vector<std::string>{
          R"(Error message received: {"code":"404","correlationId":"c9","password":"***","reason":"gone","targetId":"ignored","type":"error"})"});

  capture.clear();
  ASSERT_TRUE(handle(error));
  EXPECT_EQ(manager_lines().back(), "Received error message with unknown correlationId: c9");

  json anonymous = error;
  anonymous.erase("correlationId");
  EXPECT_TRUE(handle(anonymous));
  EXPECT_TRUE(is_requested("c0"));

  { auto gone = request("c5"); }
  json for_gone = error;
  for_gone["correlationId"] = "c5";
  auto undelivered = handle(for_gone);
  ASSERT_FALSE(undelivered);
  EXPECT_EQ(undelivered.error().message(), "Failed to send HTTP response: channel closed");

  // A refusal that names its request settles it even when another member
  // does not read; the reading error is still returned (and logged).
  json numeric_code = error;
  numeric_code["correlationId"] = "c0";
  numeric_code["code"] = 404;
  auto unreadable = handle(numeric_code);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "invalid type: integer `404`, expected a string");
  EXPECT_FALSE(is_requested("c0"));
  auto refused = kvo_testing::receive_blocking(other, 1s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 404u);
  EXPECT_EQ(std::get<std::string>(refused->body), "Requested target 'camera-7' is unavailable.");

  auto unnamed = request("c3");
  json numeric_id = numeric_code;
  numeric_id["correlationId"] = 3;
  EXPECT_FALSE(handle(numeric_id));
  EXPECT_TRUE(is_requested("c3")) << "nothing to settle without a readable correlationId";
}

TEST_F(SessionManagerTest, RequestEndsWhereverItGotTo) {
  auto before_answer = manager->request_session("camera-1", std::nullopt);
  ASSERT_TRUE(before_answer);
  const std::string first = before_answer->correlation_id();
  // What ties the initSession record to the request.
  const auto interest = before_answer->interest();
  EXPECT_TRUE(is_requested(first));
  EXPECT_FALSE(interest.expired());
  { auto ended = std::move(*before_answer); }
  EXPECT_FALSE(is_requested(first));
  EXPECT_TRUE(interest.expired());
  ASSERT_TRUE(handle(init_answer(first)));
  EXPECT_EQ(manager_lines().back(), "Received initSession message with unknown correlationId: " + first);
  EXPECT_FALSE(initialized("s1"));

  auto other = request("c2");
  ASSERT_TRUE(handle(init_answer("c2", "s2")));
  {
    auto after_answer = manager->request_session("camera-1", std::nullopt);
    ASSERT_TRUE(after_answer);
    ASSERT_TRUE(handle(init_answer(after_answer->correlation_id())));
    EXPECT_TRUE(initialized("s1"));
  }
  EXPECT_FALSE(initialized("s1"));
  EXPECT_TRUE(initialized("s2")) << "only the ended request's session";

  poison(SessionManagerInternals::requested_sessions(*manager));
  auto refused = manager->request_session("camera-1", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Failed to acquire requested sessions lock: poisoned lock: another task failed inside");
}

TEST_F(SessionManagerTest, TopLevelDispatch) {
  struct Case {
    std::string text;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {R"({"type":"hello","correlationId":"x"})", std::nullopt},
      {R"({"type":"InitSession"})", std::nullopt},
      {R"({"a":1})", "Missing field 'type' in message {\"a\":1}"},
      {R"([1,"x"])", "Missing field 'type' in message [1,\"x\"]"},
      {R"({"type":5})", "Expected 'type' to be a string, found 5"},
      {R"({"type":null})", "Expected 'type' to be a string, found null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto handled = manager->handle_signaling_message(c.text);
    if (c.error) {
      ASSERT_FALSE(handled);
      EXPECT_EQ(handled.error().message(), *c.error);
    } else {
      EXPECT_TRUE(handled);
    }
  }
  EXPECT_FALSE(manager->handle_signaling_message("not json"));
  EXPECT_TRUE(manager_lines().empty());
}

TEST_F(SessionManagerTest, SignalingMessagesWithoutASession) {
  struct Case {
    const char* name;
    json message;
    std::optional<std::string> error;
    std::vector<std::string> lines;
  };
  const json offer = {{"apiVersion", "1.0"},
                      {"type", "request"},
                      {"method", "setSdpOffer"},
                      {"sessionId", "s9"},
                      {"params", {{"type", "offer"}, {"sdp", "v=0"}}}};
  const json candidate = {{"apiVersion", "1.0"},
                          {"type", "request"},
                          {"method", "addIceCandidate"},
                          {"sessionId", "s9"},
                          {"params", {{"candidate", "c"}, {"sdpMLineIndex", 0}}}};
  const json answer = {
      {"apiVersion", "1.0"}, {"type", "response"}, {"method", "setSdpAnswer"}, {"sessionId", "s9"}, {"data", nullptr}};
  json with_error = offer;
  with_error["error"] = {{"code", 1}};
  const Case cases[] = {
      {"offer for unknown session",
       signaling(offer),
       std::nullopt,
       {"Received setSdpOffer request with unknown sessionId: s9"}},
      {"answer for unknown session",
       signaling(answer),
       std::nullopt,
       {"Received setSdpAnswer response with unknown sessionId: s9"}},
      {"candidate for unknown session",
       signaling(candidate),
       "Received addIceCandidate request with unknown sessionId: s9",
       {}},
      {"data with error key",
       signaling(with_error, std::nullopt),
       std::nullopt,
       {"Received error message: " +
        debug_string(read_signal_target_to_client_signaling_message(signaling(with_error, std::nullopt)).value())}},
      {"unexpected pair",
       signaling({{"type", "response"}, {"method", "setSdpOffer"}}),
       std::nullopt,
       {"Receive unexpected message response setSdpOffer"}},
      {"data without method",
       signaling({{"type", "request"}}),
       "Missing field 'method' in message {\"type\":\"request\"}",
       {}},
      {"numeric data type", signaling({{"type", 1}, {"method", "x"}}), "Expected 'type' to be a string, found 1", {}},
      {"no data",
       json{{"type", "signaling"}},
       "Missing field 'data' in SignalTargetToClientSignalingMessage { type: \"signaling\", correlation_id: None, "
       "data: None }",
       {}},
      {"offer without params",
       signaling({{"type", "request"}, {"method", "setSdpOffer"}, {"apiVersion", "1.0"}, {"sessionId", "s9"}}),
       "missing field `params`",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    auto handled = handle(c.message);
    if (c.error) {
      ASSERT_FALSE(handled);
      EXPECT_EQ(handled.error().message(), *c.error);
    } else {
      EXPECT_TRUE(handled) << handled.error().message();
    }
    EXPECT_EQ(manager_lines(), c.lines);
  }
}

}  // namespace
}  // namespace corvane
