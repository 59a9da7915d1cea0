/*
 * Tests the MKV HTTP request handler against a registry whose only entry, "s1", the fixture builds
 * by hand. That entry pairs a real SessionManager with a connection whose outgoing queue the test
 * reads itself. Each test spawns handle_http_request on the test runtime's io_context and reads
 * the initSession record it queues. It then answers, drops or cancels the waiting request through
 * the SessionManager and checks the HTTP response and log lines. Parameter and lookup failures
 * must answer 400 before anything is queued, and closed queues and poisoned locks become 400
 * texts. The last test puts the handler behind the HTTPS server and drives it with curl over
 * HTTP/1.1 and HTTP/2.
 */
#include "kvo_corvane/mkv/http_handler.hpp"

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/logging/logging.hpp"
#include "corvane/runtime/text.hpp"
#include "corvane/sessions/session_manager.hpp"
#include "corvane/signaling/signaling_server_connection.hpp"
#include "kvo_corvane/http/https_server.hpp"
#include "kvo_corvane/registry/signaling_server_manager.hpp"
#include "kvo_testing/receive_blocking.hpp"
#include "kvo_testing/temp_dir.hpp"
#include "kvo_testing/test_pki.hpp"
#include "kvo_testing/test_runtime.hpp"
#include "kvo_testing/wait_until.hpp"
#include "session_manager_internal.hpp"
#include "signaling_server_manager_internal.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using namespace std::chrono_literals;
using corvane::HttpResponse;
using corvane::SignalingServerMessage;
using kvo_corvane::QueryParameters;
using kvo_testing::wait_until;

// A registry whose entries the test makes itself: no connection task runs,
// and the test reads the outgoing queue.
class TestRegistry : public kvo_corvane::SignalingServerManager {
 public:
  using SignalingServerManager::SignalingServerManager;

  // Writes the entry straight through the internals' write guard, so no connection task is
  // started; the empty braces leave the other SignalingServer fields at their defaults, and an
  // existing id is replaced.
  void add(const std::string& id, std::shared_ptr<corvane::BodyWornSignalingServerConnection> connection,
           std::shared_ptr<corvane::SessionManager> session_manager) {
    auto servers = kvo_corvane::SignalingServerManagerInternals::servers(*this).write();
    (*servers)->insert_or_assign(
        id, kvo_corvane::SignalingServer{id, {}, std::move(connection), std::move(session_manager), {}});
  }

  // Throws while the servers write guard is held and swallows the exception, leaving the lock
  // poisoned; after this every lookup through the registry fails, so call it only after the checks
  // that need a working registry.
  void poison() {
    try {
      auto servers = kvo_corvane::SignalingServerManagerInternals::servers(*this).write();
      throw std::runtime_error("panic while holding the servers lock");
    } catch (const std::runtime_error&) {
    }
  }
};

class HttpHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The channel becomes the connection's outgoing queue, and the SessionManager is given that
    // connection's sender, so every record the handler queues comes out of the receiver that
    // next_record reads.
    auto [tx, rx] = corvane::make_channel<SignalingServerMessage>();
    connection_ = std::make_shared<corvane::BodyWornSignalingServerConnection>("sig.test", std::move(tx), std::move(rx),
                                                                               corvane::WebSocketConfiguration{});
    session_manager_ = corvane::SessionManager::create(connection_->outgoing_sender(), io_.get_executor());
    registry_ = std::make_shared<TestRegistry>(io_.get_executor());
    // "s1" is the only known id; the error cases rely on "S1", "nope" and "" being unknown.
    registry_->add("s1", connection_, session_manager_);
  }

  // Stopping the runtime here, before the fixture's members are destroyed, means no handler
  // coroutine is still running on io_ while the registry, session manager and connection go away.
  void TearDown() override { runtime_.stop(); }

  // Starts the handler; the query and configuration must outlive it.
  std::future<HttpResponse> start(const QueryParameters& query, const corvane::ApplicationConfiguration& config) {
    // The coroutine runs on io_; query and config are taken by reference, hence the lifetime rule
    // above.
    return net::co_spawn(io_, kvo_corvane::handle_http_request(query, config, *registry_), net::use_future);
  }

  HttpResponse run(const QueryParameters& query, const corvane::ApplicationConfiguration& config = {}) {
    auto f = start(query, config);
    // The 10 s bound turns a hung handler into a thrown error instead of a test that never ends.
    if (f.wait_for(10s) != std::future_status::ready) throw std::runtime_error("handler did not answer");
    return f.get();
  }

  std::optional<SignalingServerMessage> next_record(std::chrono::milliseconds limit = 5s) {
    // try_lock rather than a blocking lock: if something else holds the receiver, the test fails
    // at once instead of deadlocking. A limit of 0 ms only checks whether a record is already
    // waiting.
    auto guard = connection_->outgoing_receiver().try_lock();
    if (!guard) throw std::runtime_error("outgoing receiver is locked");
    return kvo_testing::receive_blocking(**guard, limit);
  }

  // The correlation ids of the waiting requests.
  std::vector<std::string> requested() {
    std::vector<std::string> ids;
    // The keys of the SessionManager's map of requests still waiting for an answer, read under its
    // read lock.
    auto sessions = corvane::SessionManagerInternals::requested_sessions(*session_manager_).read();
    for (const auto& [id, request] : **sessions) ids.push_back(id);
    return ids;
  }

  static std::string body_of(const HttpResponse& response) {
    const auto* text = std::get_if<std::string>(&response.body);
    // A streaming body reads as "<streaming>", so a text comparison fails visibly instead of
    // throwing.
    return text ? *text : "<streaming>";
  }

  kvo_testing::TestRuntime runtime_{1};
  // Declared after runtime_ so the reference is bound to an already constructed runtime.
  net::io_context& io_ = runtime_.io();
  std::shared_ptr<corvane::BodyWornSignalingServerConnection> connection_;
  std::shared_ptr<corvane::SessionManager> session_manager_;
  std::shared_ptr<TestRegistry> registry_;
};

// Lowercase version-4 UUID: the third group starts with 4 and the fourth group with 8, 9, a or b.
const std::regex uuid_v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// The cases pin down the order of checks. A missing server is reported even when target is missing
// too. Keys and ids match case-sensitively ("Server" is missing, "S1" is unknown). "nope" shows
// that target is checked before the id is looked up. An empty server passes the presence check and
// fails lookup, giving two spaces in the text.
TEST_F(HttpHandlerTest, ParameterAndLookupErrorsAnswer400BeforeAnyRequest) {
  struct Case {
    QueryParameters query;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, "URL parameter 'server' is missing in the request."},
      {{{"target", "cam"}}, "URL parameter 'server' is missing in the request."},
      {{{"Server", "s1"}, {"target", "cam"}}, "URL parameter 'server' is missing in the request."},
      {{{"server", "nope"}}, "URL parameter 'target' is missing in the request."},
      {{{"server", "S1"}, {"target", "cam"}}, "Signaling server S1 is unknown."},
      {{{"server", ""}, {"target", "cam"}, {"session", "x"}}, "Signaling server  is unknown."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A new capture per case, so only that run's records are counted.
    corvane::log::Capture capture;
    const auto response = run(c.query);
    EXPECT_EQ(response.status, 400u);
    ASSERT_EQ(response.headers.size(), 1u);
    EXPECT_EQ(response.headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/plain; charset=utf-8"}));
    EXPECT_EQ(body_of(response), c.text);
    // Only the two DEBUG lines: no INFO line, nothing registered or queued.
    const auto records = capture.find("", std::nullopt, "kvo_corvane");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "before handle_http_request");
    EXPECT_EQ(records[1].message, "after handle_http_request");
  }
  // Checked once, after all six cases: not one of them queued a record.
  EXPECT_FALSE(next_record(0ms));
  EXPECT_TRUE(requested().empty());

  // With the servers lock poisoned, the lookup itself fails and the handler returns that error
  // text as a 400.
  registry_->poison();
  const auto poisoned = run({{"server", "s1"}, {"target", "cam"}});
  EXPECT_EQ(poisoned.status, 400u);
  EXPECT_EQ(body_of(poisoned), "poisoned lock: another task failed inside");
}

TEST_F(HttpHandlerTest, RegistersThenQueuesInitSessionAndReturnsTheAnswerUnchanged) {
  corvane::ApplicationConfiguration config;
  config.gstreamer = corvane::GStreamerConfiguration{};
  // Elements are set so the test can check below that they are copied into the waiting request.
  config.gstreamer->elements = corvane::GStreamerElementsConfiguration{corvane::WebRtcBinConfiguration{200}, {}};
  // The quotes in the target exercise escaping in both the JSON and the log line; "other" is an
  // extra parameter the handler must ignore.
  const QueryParameters query{{"server", "s1"}, {"target", "cam \"7\""}, {"session", "sess-1"}, {"other", "x"}};
  corvane::log::Capture capture;
  // start, not run: the handler waits for an answer, so the test must read the record and answer
  // while the future is still pending.
  auto answer = start(query, config);

  const auto record = next_record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->message_type, "initSession");
  EXPECT_TRUE(std::regex_match(record->correlation_id, uuid_v4)) << record->correlation_id;
  EXPECT_EQ(record->target_id, "cam \"7\"");
  // Compact JSON; sessionId comes from the query, and audioReceive is present because
  // audio_enabled is left unset.
  EXPECT_EQ(record->data, R"({"apiVersion":"1.0","type":"request","method":"initSession","sessionId":"sess-1",)"
                          R"("params":{"type":"live","videoReceive":{},"audioReceive":{"codec":"aac"}}})");
  // The wire text wraps the record in type, correlationId and targetId, and embeds data as a JSON
  // object rather than as a string.
  EXPECT_EQ(corvane::get_message_text(*record),
            R"({"type":"initSession","correlationId":")" + record->correlation_id +
                R"(","targetId":"cam \"7\"","data":{"apiVersion":"1.0","type":"request","method":"initSession",)"
                R"("sessionId":"sess-1","params":{"type":"live","videoReceive":{},"audioReceive":{"codec":"aac"}}}})");
  // The log quotes the target with its inner quotes escaped and shows the session as Some("...").
  EXPECT_EQ(capture
                .find("Server request received: target=\"cam \\\"7\\\"\", session=Some(\"sess-1\")",
                      corvane::log::Level::Info, "kvo_corvane")
                .size(),
            1u);

  // The request waits under the record's correlation id.
  auto requested = session_manager_->try_remove_requested_session(record->correlation_id);
  ASSERT_TRUE(requested);
  ASSERT_TRUE(*requested);
  EXPECT_EQ((*requested)->target_id, "cam \"7\"");
  EXPECT_EQ((*requested)->elements_configuration, config.gstreamer->elements);
  // Taking the entry without answering does not end the handler; the 100 ms timeout shows it is
  // still waiting.
  EXPECT_EQ(answer.wait_for(100ms), std::future_status::timeout);

  auto not_found = HttpResponse::text(404, "Requested target 'cam' is unavailable.");
  not_found.headers.emplace_back("X-Test", "kept");
  // The handler returns the response as sent: status, body and the extra header are all checked
  // below.
  ASSERT_TRUE((*requested)->response_sender.send(std::move(not_found)));
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  const auto response = answer.get();
  EXPECT_EQ(response.status, 404u);
  EXPECT_EQ(body_of(response), "Requested target 'cam' is unavailable.");
  ASSERT_EQ(response.headers.size(), 2u);
  EXPECT_EQ(response.headers[1].second, "kept");
  // The handler logs the response it returns at DEBUG.
  EXPECT_EQ(capture.find("HTTP response: Response { status: 404", corvane::log::Level::Debug).size(), 1u);
}

TEST_F(HttpHandlerTest, RequestLineQuotesAtMost4KiBOfTargetAndSession) {
  // A client's target and session are outside text: a 16 KiB query (what
  // an HTTP/2 request may carry) is quoted in part, with its whole length.
  const std::string target(16 * 1024, 't');
  // Each field is 16 * 1024 = 16384 bytes, far above the quoting limit.
  const std::string session(16 * 1024, 's');
  corvane::log::Capture capture;
  const QueryParameters query{{"server", "s1"}, {"target", target}, {"session", session}};
  const corvane::ApplicationConfiguration config;
  auto answer = start(query, config);
  const auto record = next_record();
  ASSERT_TRUE(record);
  // Only the log line is shortened; the record carries the full target.
  EXPECT_EQ(record->target_id, target);  // the record itself is whole
  const auto lines = capture.find("Server request received: ", corvane::log::Level::Info, "kvo_corvane");
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0].message;
  // Two quoted fields capped at quoted_text_limit, plus up to 200 bytes of surrounding text.
  EXPECT_LT(line.size(), 2 * corvane::quoted_text_limit + 200);
  // A cut-off value ends with an ellipsis and its full byte count.
  EXPECT_NE(line.find("\u2026 (16384 bytes)"), std::string::npos) << line.substr(0, 200);
  // Followed by a closing quote and parenthesis, so this one is the session, the last field,
  // inside Some(...).
  EXPECT_NE(line.find("\u2026 (16384 bytes)\")"), std::string::npos);
  auto requested = session_manager_->try_remove_requested_session(record->correlation_id);
  ASSERT_TRUE(requested && *requested);
  // Dropping the removed entry drops its sender, which ends the handler's wait so the future is
  // ready before TearDown.
  requested->reset();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
}

TEST_F(HttpHandlerTest, SessionIdAndAudioVariants) {
  struct Case {
    std::optional<std::string> session;
    std::optional<bool> audio_enabled;
    bool audio_expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, true},
      {std::nullopt, false, false},
      {"q\"uote\\slash\n", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session.value_or("<none>"));
    corvane::ApplicationConfiguration config;
    config.audio_enabled = c.audio_enabled;
    QueryParameters query{{"server", "s1"}, {"target", "cam"}};
    // Without a session parameter the handler makes a UUID of its own, distinct from the
    // correlation id.
    if (c.session) query["session"] = *c.session;
    auto answer = start(query, config);
    const auto record = next_record();
    ASSERT_TRUE(record);
    ASSERT_TRUE(record->data);
    // Parsing succeeds only if the quote, backslash and newline in the third case's session were
    // escaped.
    const auto data = nlohmann::json::parse(*record->data);  // one valid JSON object
    const std::string session_id = data.at("sessionId");
    if (c.session) {
      EXPECT_EQ(session_id, *c.session);
    } else {
      EXPECT_TRUE(std::regex_match(session_id, uuid_v4)) << session_id;
      EXPECT_NE(session_id, record->correlation_id);
    }
    const std::string params_tail =
        c.audio_expected ? R"("videoReceive":{},"audioReceive":{"codec":"aac"}}})" : R"("videoReceive":{}}})";
    EXPECT_TRUE(record->data->ends_with(params_tail)) << *record->data;
    // No spaces anywhere: the data is serialized compactly.
    EXPECT_EQ(record->data->find(' '), std::string::npos);
    // Dropping the request's sender answers 400.
    auto requested = session_manager_->try_remove_requested_session(record->correlation_id);
    ASSERT_TRUE(requested && *requested);
    requested->reset();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    const auto response = answer.get();
    // A request whose sender is dropped without a response answers 400 with the fixed text below.
    EXPECT_EQ(response.status, 400u);
    EXPECT_EQ(body_of(response), "No HTTP response available.");
  }
}

TEST_F(HttpHandlerTest, ClosedQueueAndPoisonedRequestLock) {
  // Queue closed: the request was registered first, and ends with the handler.
  connection_->outgoing_receiver().try_lock().value()->close();
  auto closed = run({{"server", "s1"}, {"target", "cam"}});
  EXPECT_EQ(closed.status, 400u);
  // The 400 body is the send error's own text.
  EXPECT_EQ(body_of(closed), "channel closed");
  // The handler registered the request before its send failed and removed it again on the way out.
  EXPECT_TRUE(requested().empty());

  try {
    auto sessions = corvane::SessionManagerInternals::requested_sessions(*session_manager_).write();
    throw std::runtime_error("panic while holding the requested sessions lock");
  } catch (const std::runtime_error&) {
  }
  // With the requested-sessions lock poisoned, registering the request fails and the handler
  // prefixes the lock error with its own context.
  auto poisoned = run({{"server", "s1"}, {"target", "cam"}});
  EXPECT_EQ(poisoned.status, 400u);
  EXPECT_EQ(body_of(poisoned), "Failed to acquire requested sessions lock: poisoned lock: another task failed inside");
}

// A wait that ends without a response ends the request: a late answer
// finds nothing, and its initSession record, if still queued, is not wanted.
TEST_F(HttpHandlerTest, DroppedWaitEndsTheRequest) {
  const QueryParameters query{{"server", "s1"}, {"target", "cam"}};
  const corvane::ApplicationConfiguration config;
  net::cancellation_signal cancel;
  std::promise<void> ended;
  // The cancellation slot is bound to the completion handler, which ignores the result and only
  // marks that the coroutine has finished.
  net::co_spawn(
      io_, kvo_corvane::handle_http_request(query, config, *registry_),
      net::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, HttpResponse) { ended.set_value(); }));
  const auto record = next_record();
  ASSERT_TRUE(record);
  // still_wanted stays true while the handler is waiting on this request.
  EXPECT_TRUE(record->still_wanted());
  // Exactly one request is waiting, under the record's correlation id.
  EXPECT_EQ(requested(), std::vector<std::string>{record->correlation_id});
  // emit is posted to io_ so it runs on the thread that runs the coroutine; a terminal
  // cancellation ends its wait.
  net::post(io_, [&] { cancel.emit(net::cancellation_type::terminal); });
  ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
  // Ending the wait removed the request, and the queued record no longer reports itself wanted.
  EXPECT_TRUE(requested().empty());
  EXPECT_FALSE(record->still_wanted());
}

// Through the HTTPS server: the 400 text and its Content-Type reach the
// client, and so does a 404 of the session machinery.
TEST_F(HttpHandlerTest, AnswersReachAnHttpsClient) {
  const kvo_testing::TempDir dir("kvo-handler");
  kvo_testing::TestPki pki(dir / "pki");
  const auto server_cert = pki.issue("server");
  const auto client_cert = pki.issue("client");
  ::setenv("KVO_SERVER_CERTIFICATE_PATH", server_cert.cert.c_str(), 1);
  ::setenv("KVO_SERVER_PRIVATE_KEY_PATH", server_cert.key.c_str(), 1);
  ::setenv("KVO_CERTIFICATE_AUTHORITY_PATH", pki.ca_cert().c_str(), 1);
  // Reads the certificate, key and CA paths from the three variables set just above.
  auto tls = kvo_corvane::get_tls_config();
  ASSERT_TRUE(tls) << tls.error().message();

  const corvane::ApplicationConfiguration config;
  kvo_corvane::Router router;
  // The "/mkv" route passes the request's query to the handler; config is captured by reference
  // and outlives the server.
  router.get("/mkv", [&](const kvo_corvane::HttpRequest& request) {
    return kvo_corvane::handle_http_request(request.query, config, *registry_);
  });
  // Port 0 lets the OS pick a free port, which is read back through local_endpoint.
  net::ip::tcp::acceptor acceptor(io_, {net::ip::make_address("127.0.0.1"), 0});
  kvo_corvane::HttpsServer server(std::move(acceptor), *tls, std::move(router));
  const auto port = server.local_endpoint().port();
  net::cancellation_signal stop;
  std::promise<void> stopped;
  // The server runs until terminal cancellation on stop, and the promise marks its end.
  net::co_spawn(
      io_, server.run(),
      net::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr, corvane::VoidResult) { stopped.set_value(); }));

  // One curl call with client certificates. -D - writes the headers to stdout, which is redirected
  // to a file, the body goes to out, and stderr is discarded. The exit status is ignored, so
  // results are judged only from the two files, which each call overwrites.
  auto curl = [&](const std::string& query, const std::string& extra = "") {
    const auto out = dir / "out";
    const std::string command = "curl -sS --max-time 20 " + extra + " --cacert '" + pki.ca_cert().string() +
                                "' --cert '" + client_cert.cert.string() + "' --key '" + client_cert.key.string() +
                                "' -D - -o '" + out.string() + "' 'https://127.0.0.1:" + std::to_string(port) + "/mkv" +
                                query + "' > '" + (dir / "headers").string() + "' 2>/dev/null";
    std::system(command.c_str());
    std::ifstream body(out), headers(dir / "headers");
    std::stringstream b, h;
    b << body.rdbuf();
    h << headers.rdbuf();
    return std::pair{h.str(), b.str()};
  };

  // With no server parameter, the handler's 400 and its Content-Type reach the client unchanged.
  auto [headers, body] = curl("?target=cam");
  EXPECT_TRUE(headers.starts_with("HTTP/1.1 400")) << headers;
  EXPECT_NE(headers.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << headers;
  EXPECT_EQ(body, "URL parameter 'server' is missing in the request.");

  // The session machinery answers 404 for the queued request.
  std::thread answerer([&] {
    // Runs on its own thread because curl blocks the test thread until the answer comes; it waits
    // up to 10 s for the handler's record.
    const auto record = next_record(10s);
    if (!record) return;
    auto requested = session_manager_->try_remove_requested_session(record->correlation_id);
    if (requested && *requested)
      (*requested)->response_sender.send(HttpResponse::text(404, "Requested target 'cam' is unavailable."));
  });
  // --http2-prior-knowledge speaks HTTP/2 from the start, hence the "HTTP/2 404" status line
  // below.
  std::tie(headers, body) = curl("?server=s1&target=cam", "--http2-prior-knowledge");
  answerer.join();
  EXPECT_TRUE(headers.starts_with("HTTP/2 404")) << headers;
  EXPECT_EQ(body, "Requested target 'cam' is unavailable.");

  // A client that leaves while waiting, over either protocol: its request ends.
  for (const std::string protocol : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(protocol);
    // The later --max-time makes curl give up after 1 s, leaving while the handler is still
    // waiting for an answer.
    std::tie(headers, body) = curl("?server=s1&target=gone", protocol + " --max-time 1");
    const auto record = next_record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->target_id, "gone");
    // Once the client leaves, the server ends the handler, which removes its request.
    EXPECT_TRUE(wait_until([&] { return requested().empty(); }, 10s));
    EXPECT_FALSE(record->still_wanted());
  }

  // Stops the server the same way the cancellation test ends the handler, then waits for run to
  // finish.
  net::post(io_, [&] { stop.emit(net::cancellation_type::terminal); });
  EXPECT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
