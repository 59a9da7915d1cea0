/*
 * Tests SignalingServerManager against a local TestSignalingServer that uses a certificate from a
 * test PKI. update_servers takes the full list each time: it adds new ids, replaces entries whose
 * record changed, removes unlisted ones, and keeps an entry when its new record cannot be used.
 * Each entry owns a WebSocket connection and a SessionManager, which get_server hands out. The
 * tests count connections and upgrade requests on the server and INFO/WARN lines in the log
 * capture. They also check that no password reaches the log and that poisoned locks give fixed
 * texts.
 */
#include "kvo_corvane/registry/signaling_server_manager.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/logging/logging.hpp"
#include "corvane/sessions/session_manager.hpp"
#include "kvo_testing/temp_dir.hpp"
#include "kvo_testing/test_pki.hpp"
#include "kvo_testing/test_runtime.hpp"
#include "kvo_testing/test_signaling_server.hpp"
#include "kvo_testing/wait_until.hpp"
#include "signaling_server_manager_internal.hpp"

namespace kvo_corvane {
namespace {

using namespace std::chrono_literals;
using corvane::ServerCertificateValidation;
using corvane::log::Level;
using kvo_testing::TestSignalingServer;
using kvo_testing::wait_until;

// The log target under which the manager's lines are searched.
constexpr std::string_view kTarget = "kvo_corvane::signaling_server_manager";
constexpr auto kWait = 10s;

// The static Holder creates the PKI and certificate once, on first use, and every test in the
// process shares them.
const kvo_testing::IssuedCertificate& server_certificate() {
  struct Holder {
    kvo_testing::TempDir dir{"kvo-registry-test"};
    kvo_testing::TestPki pki{dir.path()};
    kvo_testing::IssuedCertificate certificate = pki.issue("server");
  };
  static Holder holder;
  return holder.certificate;
}

// Poisons the registry lock, as a panic inside an update would.
void poison(SignalingServerManager& manager) {
  try {
    auto guard = SignalingServerManagerInternals::servers(manager).write();
    throw std::runtime_error("panic while holding the lock");
  } catch (const std::runtime_error&) {
  }
}

// Each entry changes one field. Every change must break both equality and the hash, so a hash
// collision would also fail the test.
TEST(SignalingServerInfo, EqualityAndHashCoverAllSixFields) {
  const SignalingServerInfo base{"id", "host", 443, "user", "pw", ServerCertificateValidation::On};
  const std::vector<std::function<void(SignalingServerInfo&)>> changes = {
      [](auto& i) { i.id = "ID"; },
      [](auto& i) { i.address = "Host"; },
      [](auto& i) { i.port = 444; },
      [](auto& i) { i.username = "User"; },
      [](auto& i) { i.password = "pw2"; },
      [](auto& i) { i.server_certificate_validation = ServerCertificateValidation::Off; },
  };
  SignalingServerInfo copy = base;
  EXPECT_EQ(copy, base);
  EXPECT_EQ(std::hash<SignalingServerInfo>{}(copy), std::hash<SignalingServerInfo>{}(base));
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SignalingServerInfo changed = base;
    changes[i](changed);
    EXPECT_NE(changed, base) << "field " << i;
    EXPECT_NE(std::hash<SignalingServerInfo>{}(changed), std::hash<SignalingServerInfo>{}(base)) << "field " << i;
  }
}

class SignalingServerManagerTest : public ::testing::Test {
 protected:
  // Destroying the registry stops its connection tasks, each on its own
  // strand. A task still waiting for its outgoing queue when the runtime goes
  // would never be resumed nor freed (its frame holds that queue): wait until
  // every WebSocket it had has ended, and give the tasks a moment more.
  void TearDown() override {
    // Resetting first stops the connection tasks; then every WebSocket the server has seen,
    // numbered from 1, must end.
    manager_.reset();
    for (std::size_t i = 1; i <= server_.connection_count(); ++i)
      EXPECT_TRUE(server_.wait_for_end(i, kWait)) << "WebSocket " << i;
    std::this_thread::sleep_for(50ms);
  }

  // Each password contains "SECRET", so log checks can search for it.
  SignalingServerInfo info(std::string id, std::string password = "pw-SECRET") const {
    return {std::move(id), "127.0.0.1", server_.port(), "user", std::move(password), ServerCertificateValidation::Off};
  }

  // Counts the INFO lines logged when a server is added.
  std::size_t add_lines() const { return capture_.find("Add signaling server ", Level::Info, kTarget).size(); }

  corvane::log::Capture capture_;
  TestSignalingServer server_{server_certificate()};
  kvo_testing::TestRuntime runtime_;
  // Declared last, so it is destroyed before the runtime and server, though TearDown already
  // resets it.
  std::unique_ptr<SignalingServerManager> manager_ = std::make_unique<SignalingServerManager>(runtime_.executor());
};

TEST_F(SignalingServerManagerTest, AddsListedServersOnceAndIgnoresOrder) {
  // An empty list on an empty registry logs nothing at all.
  ASSERT_TRUE(manager_->update_servers({}));
  EXPECT_TRUE(capture_.records().empty());

  // The same record twice counts once.
  ASSERT_TRUE(manager_->update_servers({info("a"), info("b"), info("a")}));
  // Two add lines, although three records were listed.
  EXPECT_EQ(add_lines(), 2u);
  EXPECT_EQ(
      capture_
          .find(fmt::format("Add signaling server a at 127.0.0.1:{} with certificate validation Off", server_.port()),
                Level::Info, kTarget)
          .size(),
      1u);
  ASSERT_TRUE(server_.wait_for_connections(2, kWait));

  auto a = manager_->get_server("a");
  ASSERT_TRUE(a) << a.error().message();
  // The handler's sender is the very queue of the connection and its SessionManager.
  EXPECT_EQ(a->outgoing_sender, a->session_manager->outgoing_sender());
  // A message sent through the handle must reach the WebSocket as a signaling frame.
  ASSERT_TRUE(a->outgoing_sender->send(corvane::create_signaling_message("x", "cam", "{}")));
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& f : server_.frames())
          if (f.payload == R"({"type":"signaling","correlationId":"x","targetId":"cam","data":{}})") return true;
        return false;
      },
      kWait));

  capture_.clear();
  // The same records in another order change nothing: no log line, and the same SessionManager is
  // kept, so no new connection is made.
  ASSERT_TRUE(manager_->update_servers({info("b"), info("a")}));
  EXPECT_TRUE(capture_.find("", std::nullopt, kTarget).empty());
  auto again = manager_->get_server("a");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->session_manager, a->session_manager);
}

TEST_F(SignalingServerManagerTest, ChangedRecordReplacesTheEntryAndItsConnection) {
  // The server accepts only the old password until it is switched below.
  server_.require_authorization(TestSignalingServer::basic_authorization("user", "old-SECRET"));
  ASSERT_TRUE(manager_->update_servers({info("a", "old-SECRET")}));
  ASSERT_TRUE(server_.wait_for_connections(1, kWait));
  const auto before = manager_->get_server("a");
  ASSERT_TRUE(before);

  capture_.clear();
  const std::string new_authorization = TestSignalingServer::basic_authorization("user", "new-SECRET");
  server_.require_authorization(new_authorization);
  ASSERT_TRUE(manager_->update_servers({info("a", "new-SECRET")}));
  EXPECT_EQ(add_lines(), 1u);
  const auto after = manager_->get_server("a");
  ASSERT_TRUE(after);
  // The changed record yields a new SessionManager and a new queue, not the old ones updated.
  EXPECT_NE(after->session_manager, before->session_manager);
  EXPECT_NE(after->outgoing_sender, before->outgoing_sender);

  // The new connection uses the new password; the old one is stopped.
  ASSERT_TRUE(server_.wait_for_connections(2, kWait));
  // The latest upgrade carried the new credentials.
  EXPECT_EQ(server_.upgrade_requests().back().authorization, new_authorization);
  EXPECT_TRUE(server_.wait_for_end(1, kWait));

  for (const auto& record : capture_.records()) {
    EXPECT_EQ(record.message.find("SECRET"), std::string::npos) << record.message;
    // The credential text after the first six characters of the header must not be logged either.
    EXPECT_EQ(record.message.find(new_authorization.substr(6)), std::string::npos) << record.message;
  }
}

TEST_F(SignalingServerManagerTest, ServerLeftOutOfTheListIsRemovedAndStopped) {
  ASSERT_TRUE(manager_->update_servers({info("a"), info("b")}));
  ASSERT_TRUE(server_.wait_for_connections(2, kWait));
  ASSERT_TRUE(manager_->update_servers({info("b")}));
  const auto gone = manager_->get_server("a");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "Signaling server a is unknown.");
  EXPECT_TRUE(manager_->get_server("b"));
  // Either connection may have been a's, so either one ending passes.
  EXPECT_TRUE(wait_until([&] { return server_.wait_for_end(1, 0ms) || server_.wait_for_end(2, 0ms); }, kWait));
  // Removing a server logs no further add line.
  EXPECT_EQ(add_lines(), 2u);
}

TEST_F(SignalingServerManagerTest, UnknownIdsAreReportedAsGiven) {
  auto expect_unknown = [&](const std::string& id) {
    const auto server = manager_->get_server(id);
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().message(), fmt::format("Signaling server {} is unknown.", id));
  };
  expect_unknown("a");
  expect_unknown("");
  ASSERT_TRUE(manager_->update_servers({info("a")}));
  // "A" is unknown after "a" is added.
  expect_unknown("A");  // ids match byte for byte
}

TEST_F(SignalingServerManagerTest, EveryRecordIsTriedAndARefusedOneCostsNothingElse) {
  // Many unusable records among the good ones: whatever the visiting order, every good one is added.
  std::vector<SignalingServerInfo> list;
  // Even indexes get an empty address and odd ones an address with a space; all twelve precede the
  // good records.
  for (int i = 0; i < 12; ++i) {
    auto bad = info("bad-" + std::to_string(i));
    bad.address = i % 2 == 0 ? "" : "host name";
    list.push_back(bad);
  }
  for (const char* id : {"a", "b", "c", "d"}) list.push_back(info(id));
  ASSERT_TRUE(manager_->update_servers(list));
  for (const char* id : {"a", "b", "c", "d"}) EXPECT_TRUE(manager_->get_server(id)) << id;
  EXPECT_FALSE(manager_->get_server("bad-0"));
  const auto refused = capture_.find("Failed to add signaling server ", Level::Warn, kTarget);
  ASSERT_EQ(refused.size(), 12u);
  // bad-0, with its empty address, fails with a URL error.
  EXPECT_EQ(capture_.find("Failed to add signaling server bad-0: URL error: ", Level::Warn, kTarget).size(), 1u);
  ASSERT_TRUE(server_.wait_for_connections(4, kWait));

  // A record that failed is not held, so the next list tries it again.
  capture_.clear();
  ASSERT_TRUE(manager_->update_servers(list));
  // Twelve: the four unchanged good records log nothing, and each failed record is tried and
  // logged again.
  EXPECT_EQ(add_lines(), 12u);
}

TEST_F(SignalingServerManagerTest, ServerWhoseNewRecordCannotBeUsedKeepsItsConnection) {
  ASSERT_TRUE(manager_->update_servers({info("a"), info("b")}));
  ASSERT_TRUE(server_.wait_for_connections(2, kWait));
  const auto a = manager_->get_server("a");
  const auto b = manager_->get_server("b");
  ASSERT_TRUE(a && b);

  // "a": a changed record whose address is no URL; "b": listed, but its record could not be made.
  auto broken = info("a");
  broken.address = "";
  capture_.clear();
  // The second argument lists ids whose record could not be built; b stays listed, so it is kept
  // rather than removed.
  ASSERT_TRUE(manager_->update_servers({broken}, {UnusableServer{"b", "Failed to decrypt password: Unpad Error"}}));
  const auto a_after = manager_->get_server("a");
  const auto b_after = manager_->get_server("b");
  ASSERT_TRUE(a_after && b_after);
  EXPECT_EQ(a_after->session_manager, a->session_manager);
  EXPECT_EQ(b_after->session_manager, b->session_manager);
  EXPECT_EQ(capture_.find("Signaling server a keeps its current connection: URL error: ", Level::Warn, kTarget).size(),
            1u);
  EXPECT_EQ(capture_
                .find("Signaling server b keeps its current connection: Failed to decrypt password: Unpad Error",
                      Level::Warn, kTarget)
                .size(),
            1u);
  EXPECT_TRUE(capture_.find("Remove signaling server", Level::Info, kTarget).empty());
  std::this_thread::sleep_for(100ms);
  // 100 ms later neither WebSocket has ended.
  EXPECT_FALSE(server_.wait_for_end(1, 0ms));
  EXPECT_FALSE(server_.wait_for_end(2, 0ms));

  // Unlisted, it goes as before.
  ASSERT_TRUE(manager_->update_servers({}));
  EXPECT_FALSE(manager_->get_server("a"));
  EXPECT_FALSE(manager_->get_server("b"));
}

// Two records under one id, the same list three times: one entry, the last
// record's, one connection, and a WARN for the other copy each time.
TEST_F(SignalingServerManagerTest, OneRecordPerIdTheLastInListOrder) {
  const std::string last_authorization = TestSignalingServer::basic_authorization("user", "last-SECRET");
  const std::vector<SignalingServerInfo> list{info("a", "first-SECRET"), info("b"), info("a", "last-SECRET")};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(manager_->update_servers(list));
  ASSERT_TRUE(server_.wait_for_connections(2, kWait));
  // Gives any extra connection time to appear before counting.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server_.connection_count(), 2u);
  EXPECT_EQ(add_lines(), 2u);
  EXPECT_EQ(capture_.find("Signaling server a is listed more than once: its last record is used", Level::Warn, kTarget)
                .size(),
            3u);
  std::size_t with_last = 0;
  // Only one upgrade carried the last record's password; the first record under "a" never
  // connected.
  for (const auto& upgrade : server_.upgrade_requests()) with_last += upgrade.authorization == last_authorization;
  EXPECT_EQ(with_last, 1u);
  EXPECT_TRUE(capture_.find("Remove signaling server", Level::Info, kTarget).empty());
  for (const auto& record : capture_.records()) EXPECT_EQ(record.message.find("SECRET"), std::string::npos);
}

// A request waiting for its initSession answer when its server leaves the
// list or changes its record: answered at once (no response: the handler's
// 400). So is one made afterwards through a handle taken before.
TEST_F(SignalingServerManagerTest, WaitingRequestsOfARemovedOrReplacedServerAreAnsweredAtOnce) {
  struct Case {
    const char* name;
    std::vector<SignalingServerInfo> next_list;
  };
  auto changed = info("a");
  changed.username = "other";
  for (const Case& c : {Case{"removed", {}}, Case{"replaced", {changed}}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(manager_->update_servers({info("a")}));
    const std::size_t frames_before = server_.frames().size();
    auto handle = manager_->get_server("a");
    ASSERT_TRUE(handle);
    auto request = handle->session_manager->request_session("cam", std::nullopt);
    ASSERT_TRUE(request);
    ASSERT_TRUE(handle->outgoing_sender->send(
        corvane::SignalingServerMessage{"initSession", request->correlation_id(), "cam", "{}", request->interest()}));
    // The hello frame and the request frame.
    ASSERT_TRUE(wait_until([&] { return server_.frames().size() >= frames_before + 2; }, kWait));  // hello, request

    // Waits for the answer in the background while the list changes.
    auto waiting = runtime_.start(request->response());
    ASSERT_TRUE(manager_->update_servers(c.next_list));
    ASSERT_EQ(waiting.wait_for(1s), std::future_status::ready);
    // An empty result, which the handler turns into its 400.
    EXPECT_FALSE(waiting.get().has_value());

    // The handle taken before the update still points to the old SessionManager; a new request
    // through it is answered at once with nothing.
    auto late = handle->session_manager->request_session("cam", std::nullopt);
    ASSERT_TRUE(late);
    EXPECT_FALSE(runtime_.run(late->response(), 1s).has_value());
    // Empties the registry so the next case starts from an empty list.
    ASSERT_TRUE(manager_->update_servers({}));
  }
}

TEST_F(SignalingServerManagerTest, PoisonedLockGivesItsFixedTexts) {
  poison(*manager_);
  const auto update = manager_->update_servers({info("a")});
  ASSERT_FALSE(update);
  // The update and the lookup report the poisoned lock with different fixed texts.
  EXPECT_EQ(update.error().message(), "Failed to acquire servers lock: PoisonError { .. }");
  const auto lookup = manager_->get_server("a");
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error().message(), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace kvo_corvane
