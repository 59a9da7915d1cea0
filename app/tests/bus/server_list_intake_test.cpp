/*
 * Tests the task that takes signaling-server lists from use-servers commands on the bus and hands
 * them to a sink. encrypted() builds passwords the way a publisher would: a 16-byte IV followed by
 * AES-256-CBC ciphertext, encoded in Base64. The ListIntake fixture writes the key file, points
 * the key variable at it, and supplies a sink that stores every list under a mutex and can be set
 * to fail. The tests cover records dropped from a list, hostile messages, the retry loop, broker
 * restarts with both bus tasks running, memory under a flood of large commands, and registration
 * in the server manager.
 */
#include "kvo_corvane/bus/server_list_intake.hpp"

#include "kvo_corvane/bus/port_announcement.hpp"

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "bus_fixture.hpp"
#include "kvo_testing/sanitizers.hpp"

namespace kvo_corvane {
namespace {

using namespace kvo_corvane::testing;

// Written to the key file in hex, followed by a newline; the registry test parses it directly.
const std::string kKeyHex = "1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100";

// Base64 of an IV and the AES-256-CBC ciphertext of `plain` under kKeyHex.
std::string encrypted(const std::string& plain) {
  // The key bytes come from a loop, not from parsing kKeyHex.
  unsigned char key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(31 - i);
  // Starts as the IV, 16 bytes all of one fixed value; the ciphertext is appended after it, so the
  // Base64 covers IV and ciphertext together.
  std::vector<unsigned char> data(16, 0x5a);
  // CBC with PKCS#7 padding adds at most one 16-byte block, so plain.size() + 16 always fits.
  std::vector<unsigned char> cipher(plain.size() + 16);
  int n = 0;
  int m = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, data.data());
  EVP_EncryptUpdate(ctx, cipher.data(), &n, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, cipher.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  data.insert(data.end(), cipher.begin(), cipher.begin() + n + m);
  // EVP_EncodeBlock writes 4 characters per 3 input bytes, plus a terminating NUL. For "secret-1":
  // 16 IV bytes plus 16 ciphertext bytes make 32. 4 * ((32 + 2) / 3) = 44, plus 1 gives 45. The
  // call returns 44, and the string is cut to that length.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()))));
  return out;
}

// Builds one list entry with a fixed address and port. `extra` goes in just before the closing
// brace, so it must start with a comma. The password is pasted in unescaped, so callers pass only
// JSON-safe text.
std::string entry_json(const std::string& id, const std::string& password, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","address":"127.0.0.1","port":9,"username":"user-)" + id + R"(","password":")" +
         password + "\"" + extra + "}";
}

class ListIntake : public BusTaskTest {
 protected:
  // Every test starts with a readable key. A test that checks the "not set" path unsets the
  // variable itself.
  ListIntake() {
    const auto file = broker_.dir() / "password.key";
    std::ofstream(file) << kKeyHex << "\n";
    set(std::string(kPasswordKeyFileVariable), file.string());
  }

  // The list is stored before refuse_ is checked, so a refused list still counts in list_count().
  // The unusable-server list is ignored.
  ServerListSink sink() {
    return [this](std::vector<SignalingServerInfo> servers, std::vector<UnusableServer>) -> corvane::VoidResult {
      std::lock_guard lock(mutex_);
      lists_.push_back(std::move(servers));
      if (refuse_) return corvane::fail(std::string("Failed to acquire servers lock: PoisonError { .. }"));
      return {};
    };
  }
  std::size_t list_count() {
    std::lock_guard lock(mutex_);
    return lists_.size();
  }

  // Guards lists_, which the sink fills from the task's thread while the test thread reads it.
  std::mutex mutex_;
  std::vector<std::vector<SignalingServerInfo>> lists_;
  std::atomic<bool> refuse_{false};  // the sink fails as a poisoned registry would
};

// AddressSanitizer holds up to 256 MB of freed memory in its quarantine:
// the flood's dropped messages stay resident there.
constexpr std::uint64_t kFloodGrowthBoundKb = (300u + (kvo_testing::address_sanitizer ? 256u : 0u)) * 1024;

// Entry "two" fails to decrypt and is dropped alone. The list handed over holds "one" with
// validation Off, and "three" with the default On.
TEST_F(ListIntake, HandsEachListOverWholeAndSkipsACommandThatDoesNotDecode) {
  const ServerListSink update_servers = sink();
  // Ended before the runtime goes: its connection's callbacks outlive the test body.
  auto attempt = start_stoppable(receive_signaling_servers_inner(update_servers));
  ASSERT_TRUE(wait_for_subscriber());
  // The log line confirms that the subscription belongs to the intake, not only that some
  // subscriber exists.
  ASSERT_TRUE(wait_for_log("Subscribe to OstrelStreamingUseSignalingServersCommandV1"));
  const std::size_t before = capture_.records().size();

  // A publish command on the same subject must pass through the intake without a log line or a
  // list.
  peer_.publish(kCommandSubject, {{"messageId", kPublishCommandId}}, "{}");
  peer_.publish(kCommandSubject, {{"messageId", kUseServersCommandId}},
                R"({"signalingServers":[)" +
                    entry_json("one", encrypted("secret-1"), R"(,"serverCertificateValidation":"Off")") + "," +
                    entry_json("two", "not base64!") + "," + entry_json("three", encrypted("secret-3")) + "]}");
  // Waiting for the first list makes the second publish's effects start from a known count.
  ASSERT_TRUE(kvo_testing::wait_until([&] { return list_count() == 1; }, 10s));
  {
    std::lock_guard lock(mutex_);
    const std::vector<SignalingServerInfo> expected{
        {"one", "127.0.0.1", 9, "user-one", "secret-1", corvane::ServerCertificateValidation::Off},
        {"three", "127.0.0.1", 9, "user-three", "secret-3", corvane::ServerCertificateValidation::On},
    };
    EXPECT_EQ(lists_[0], expected);
  }
  // The publish command went by without a line.
  EXPECT_EQ(messages_since(before),
            (std::vector<std::string>{"Received information about 3 signaling servers",
                                      "<two> - Failed to decrypt password: Invalid symbol 32, offset 3."}));

  // Records that cannot be read are left out alone, each with its WARN; the
  // rest of the list is taken.
  peer_.publish(kCommandSubject, {{"messageId", kUseServersCommandId}},
                R"({"signalingServers":[)" + entry_json("good", encrypted("pw")) +
                    R"(,{"id":"bad","address":"a","port":1,"username":"u"},{"id":"x","address":7},42]})");
  // A record with an id is named by that id. A record that is not an object is named by its
  // 1-based position: 42 is record 4.
  ASSERT_TRUE(wait_for_log("Signaling server 'bad' left out: missing field `password`"));
  ASSERT_TRUE(wait_for_log("Signaling server 'x' left out: invalid type: integer `7`, expected a string"));
  ASSERT_TRUE(wait_for_log("Signaling server record 4 of the list left out: invalid type: integer `42`, expected "
                           "struct OstrelStreamingUseSignalingServersCommandV1SignalingServers"));
  ASSERT_TRUE(kvo_testing::wait_until([&] { return list_count() == 2; }, 10s));
  {
    std::lock_guard lock(mutex_);
    // Of the four records, only "good" survives.
    ASSERT_EQ(lists_[1].size(), 1u);
    EXPECT_EQ(lists_[1][0].id, "good");
  }
  // An empty list is still handed over, which gives the third list.
  peer_.publish(kCommandSubject, {{"messageId", kUseServersCommandId}}, R"({"signalingServers":[]})");
  ASSERT_TRUE(kvo_testing::wait_until([&] { return list_count() == 3; }, 10s));
  EXPECT_EQ(attempt.result.wait_for(0s), std::future_status::timeout) << "the attempt ended";
  // No log record may carry a decrypted password.
  for (const auto& r : capture_.records()) EXPECT_EQ(r.message.find("secret-"), std::string::npos) << r.message;
}

// A hostile peer on the bus: whatever it sends, the next good list is taken
// at once on the same connection.
TEST_F(ListIntake, NoBadMessageCostsTheNextGoodList) {
  struct Case {
    const char* name;
    kvo_testing::NatsTestClient::HeaderList headers;
    std::string body;
  };
  // Cases cover malformed JSON, wrong types, deep nesting, a 1 MiB body, broken Base64 or padding,
  // and missing or odd headers.
  const kvo_testing::NatsTestClient::HeaderList use{{"messageId", kUseServersCommandId}};
  const std::string entries = R"({"signalingServers":[)";
  const std::vector<Case> cases{
      {"not JSON", use, "{\"signalingServers\":["},
      {"empty body", use, ""},
      {"JSON string", use, "\"servers\""},
      {"list of wrong type", use, R"({"signalingServers":{"id":"x"}})"},
      {"entry of wrong type", use, R"({"signalingServers":[42]})"},
      {"port of wrong type", use, entries + R"({"id":"x","address":"a","port":"443","username":"u","password":"p"}]})"},
      {"negative port", use, entries + R"({"id":"x","address":"a","port":-1,"username":"u","password":"p"}]})"},
      {"unknown validation", use,
       entries +
           R"({"id":"x","address":"a","port":1,"username":"u","password":"p","serverCertificateValidation":"Maybe"}]})"},
      {"missing list", use, "{}"},
      {"deeply nested", use, std::string(100000, '[') + std::string(100000, ']')},
      {"1 MiB body", use, entries + entry_json("big", std::string(1000 * 1024, 'A')) + "]}"},
      {"bad Base64", use, entries + entry_json("b64", "@@@@") + "]}"},
      {"bad Base64 padding", use, entries + entry_json("b64pad", "QQ") + "]}"},
      {"bad PKCS#7 padding", use, entries + entry_json("pad", std::string(43, 'A') + "=") + "]}"},
      {"no headers", {}, entries + entry_json("nohead", encrypted("secret-x")) + "]}"},
      {"other message id", {{"messageId", "ostrelStreamingUseSignalingServersCommandV2"}}, "null"},
      {"message id in other case", {{"messageid", kUseServersCommandId}}, "null"},
  };
  const ServerListSink update_servers = sink();
  // Ended before the runtime goes: its connection's callbacks outlive the test body.
  auto attempt = start_stoppable(receive_signaling_servers_inner(update_servers));
  ASSERT_TRUE(wait_for_subscriber());
  ASSERT_TRUE(wait_for_log("Subscribe to OstrelStreamingUseSignalingServersCommandV1"));

  // Counts the good lists, which gives each good list a unique id, good-0, good-1 and so on.
  std::size_t lists = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A bad case may add a shorter or empty list of its own first. The wait below passes only when
    // the newest list is this round's good one.
    const std::size_t before = list_count();
    peer_.publish(kCommandSubject, c.headers, c.body);
    // Extra headers change nothing.
    peer_.publish(kCommandSubject, {{"messageId", kUseServersCommandId}, {"x-extra", "1"}, {"messageVersion", "9"}},
                  entries + entry_json(std::string("good-") + std::to_string(lists), encrypted("secret-good")) + "]}");
    // The clock starts after both publishes, so the one-second bound includes any time the bad
    // message took.
    const auto sent = std::chrono::steady_clock::now();
    // A bad record still gives its (shorter) list; the good list follows.
    ASSERT_TRUE(kvo_testing::wait_until(
        [&] {
          std::lock_guard lock(mutex_);
          return lists_.size() > before && lists_.back().size() == 1 &&
                 lists_.back()[0].id == "good-" + std::to_string(lists);
        },
        10s));
    // The good list must arrive within a second of the bad message, which rules out a reconnect
    // with its 30-second delay.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
    ++lists;
  }
  EXPECT_EQ(attempt.result.wait_for(0s), std::future_status::timeout) << "the attempt ended";
  // A single subscribe line means that the attempt never restarted during all the cases.
  EXPECT_EQ(capture_.find("Subscribe to OstrelStreamingUseSignalingServersCommandV1").size(), 1u);
  EXPECT_EQ(program_connections().size(), 1u);
  for (const auto& r : capture_.records()) EXPECT_EQ(r.message.find("secret-"), std::string::npos) << r.message;
}

// Attempt 1 fails because the key variable is unset. The first delay restores the variable, so
// attempt 2 reads the key again and subscribes. The second delay throws StopLoop, which ends the
// loop.
TEST_F(ListIntake, EachAttemptReadsTheKeyAgainAndWaitsThirtySeconds) {
  const auto key_file = broker_.dir() / "password.key";
  unsetenv(std::string(kPasswordKeyFileVariable).c_str());
  std::mutex mutex;
  std::vector<std::chrono::seconds> delays;
  const corvane::Delay delay([&](std::chrono::milliseconds wait) -> boost::asio::awaitable<void> {
    std::size_t n = 0;
    {
      std::lock_guard lock(mutex);
      delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(wait));
      n = delays.size();
    }
    if (n == 1) set(std::string(kPasswordKeyFileVariable), key_file.string());
    if (n == 2) throw StopLoop{};
    co_return;
  });
  ServerListSink update_servers = sink();
  // The outer loop itself, not a stoppable attempt; StopLoop from the delay is its only way to
  // end.
  auto loop = runtime_.start(receive_signaling_servers(std::move(update_servers), delay));

  ASSERT_TRUE(wait_for_subscriber(15s));
  peer_.publish(kCommandSubject, {{"messageId", kUseServersCommandId}}, R"({"signalingServers":[]})");
  ASSERT_TRUE(kvo_testing::wait_until([&] { return list_count() == 1; }, 10s));
  // A command that does not decode is skipped; the registry's failure ends the attempt.
  peer_.publish(kCommandSubject, {{"messageId", kUseServersCommandId}}, "null");
  // Taken before the next arrives: lists that queue up give only the newest.
  ASSERT_TRUE(wait_for_log("Failed to deserialize received message: invalid type: null"));
  // From now on the sink fails. The next list ends attempt 2, and its delay stops the loop.
  refuse_ = true;
  peer_.publish(kCommandSubject, {{"messageId", kUseServersCommandId}}, R"({"signalingServers":[]})");
  if (loop.wait_for(20s) != std::future_status::ready) FAIL() << "loop still running";
  EXPECT_THROW(loop.get(), StopLoop);

  EXPECT_EQ(delays, std::vector<std::chrono::seconds>(2, std::chrono::seconds(30)));
  const auto warnings = capture_.find("Failed to receive signaling server information", corvane::log::Level::Warn);
  // The first WARN is the missing key, the second is the undecodable command, which did not end
  // the attempt, and the third is the refused list.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0].message,
            "Failed to receive signaling server information: Failed to read signaling password key: Environment "
            "variable 'KVO_SIGNALING_PASSWORD_KEY_FILE' is not set.");
  EXPECT_EQ(warnings[1].message,
            "Failed to receive signaling server information: Failed to deserialize received message: invalid type: "
            "null, expected struct OstrelStreamingUseSignalingServersCommandV1");
  EXPECT_EQ(warnings[2].message,
            "Failed to receive signaling server information: Failed to acquire servers lock: PoisonError { .. }");
  EXPECT_EQ(capture_.find("Delay 30 seconds before reconnect", corvane::log::Level::Debug).size(), 2u);
  EXPECT_TRUE(capture_.contains("Received information about 0 signaling servers"));
}

// A publisher that sends its list in answer to each port announcement: after
// every broker restart the two tasks reconnect on their own connections in
// no fixed order, and the list sent in answer must still be taken.
TEST_F(ListIntake, AListSentInAnswerToTheAnnouncementIsTakenAfterEveryBrokerRestart) {
  // A list only counts as taken if it has exactly one entry with the round's id.
  const ServerListSink update_servers = sink();
  const auto taken = [&](const std::string& id) {
    std::lock_guard lock(mutex_);
    for (const auto& list : lists_) {
      if (list.size() == 1 && list[0].id == id) return true;
    }
    return false;
  };
  // The first publisher is there before the program.
  auto publisher = std::make_unique<kvo_testing::NatsTestClient>(broker_, "test-peer-publisher");
  publisher->subscribe(kEventSubject);
  auto lists = start_stoppable(receive_signaling_servers_inner(update_servers));
  auto announcements = start_stoppable(publish_server_tcp_port_events_inner(8443));
  int rounds_on_reconnection = 0;
  // Round 0 has no restart; rounds 1 to 6 each restart the broker.
  for (int round = 0; round <= 6; ++round) {
    SCOPED_TRACE(round);
    const std::string id = "answer-" + std::to_string(round);
    if (round > 0) {
      // The old publisher is dropped before the restart, and a new one connects to the restarted
      // broker.
      publisher.reset();
      broker_.restart();
      publisher = std::make_unique<kvo_testing::NatsTestClient>(broker_, "test-peer-publisher");
      publisher->subscribe(kEventSubject);
      // If both program connections were back before this publisher subscribed, it missed the
      // announcement made on reconnect, so it asks for one. Otherwise the round counts as answered
      // from the reconnect announcement.
      if (program_connections().size() == 2) {
        // The program was back before this publisher: it asks for the announcement.
        publisher->publish(kCommandSubject, {{"messageId", kPublishCommandId}}, "{}");
      } else {
        ++rounds_on_reconnection;
      }
    }
    // Every announcement is answered, as such a publisher does.
    const auto until = std::chrono::steady_clock::now() + 30s;
    // Each announcement is answered with the round's list until that list is taken or 30 seconds
    // pass. A 500 ms wait with no announcement just loops.
    while (!taken(id) && std::chrono::steady_clock::now() < until) {
      if (!publisher->next(500ms)) continue;
      publisher->publish(kCommandSubject, {{"messageId", kUseServersCommandId}},
                        R"({"signalingServers":[)" + entry_json(id, encrypted("secret-r")) + "]}");
    }
    EXPECT_TRUE(taken(id)) << "the list answering the announcement was lost";
  }
  // At least three of the six restarts must have tested the answer to an announcement made on
  // reconnect.
  EXPECT_GE(rounds_on_reconnection, 3);
  EXPECT_EQ(lists.result.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(announcements.result.wait_for(0s), std::future_status::timeout);
}

// Reads one field of /proc/self/status in kB. For "VmRSS:   123456 kB", stoull skips the spaces
// and stops at " kB", giving 123456. The result is 0 if the field is missing.
std::uint64_t kilobytes_of(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

// A peer that floods the bus with large commands costs bounded memory, and
// the good list sent after them is used at once: lists that queue up give
// only the newest.
TEST_F(ListIntake, AFloodOfLargeCommandsCostsBoundedMemoryAndTheNextGoodListIsUsed) {
  const ServerListSink update_servers = sink();
  auto lists = start_stoppable(receive_signaling_servers_inner(update_servers));
  auto announcements = start_stoppable(publish_server_tcp_port_events_inner(8443));
  // Two subscriptions on the command subject: the intake's and the announcer's.
  ASSERT_TRUE(kvo_testing::wait_until(
      [&] { return broker_.subscription_count(kCommandSubject).value_or(0) >= 2; }, 15s));
  const std::string big_list =
      R"({"signalingServers":[)" + entry_json("flood", std::string(1000 * 1024, 'A')) + "]}";
  // Writing 5 to clear_refs resets the VmHWM peak to the current RSS, so the peak read later
  // covers only the flood.
  std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak count
  const std::uint64_t before = kilobytes_of("VmRSS");

  // 400 bodies of about 1 MB each. They alternate between use-servers and publish ids, so both
  // tasks take the load.
  for (int i = 0; i < 400; ++i) {
    peer_.publish(kCommandSubject, {{"messageId", i % 2 == 0 ? kUseServersCommandId : kPublishCommandId}}, big_list);
  }
  peer_.publish(kCommandSubject, {{"messageId", kUseServersCommandId}},
                R"({"signalingServers":[)" + entry_json("good", encrypted("secret-good")) + "]}");
  const auto sent = std::chrono::steady_clock::now();
  // Checks only the newest list: the good list must be the last one handed over.
  const auto good_taken = [&] {
    std::lock_guard lock(mutex_);
    return !lists_.empty() && lists_.back().size() == 1 && lists_.back()[0].id == "good";
  };
  ASSERT_TRUE(kvo_testing::wait_until(good_taken, 60s));
  const auto took = std::chrono::steady_clock::now() - sent;
  const std::uint64_t peak = kilobytes_of("VmHWM");
  std::printf("flood of 400 x 1 MB: peak RSS growth %llu MB, good list taken %lld ms after it was sent\n",
              static_cast<unsigned long long>((peak - std::min(peak, before)) / 1024),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 15s);
  EXPECT_LT(peak - std::min(peak, before), kFloodGrowthBoundKb) << "kB";
  // The intake must log at least one line for messages it left out.
  EXPECT_FALSE(capture_.find("Left out ").empty());
  EXPECT_EQ(lists.result.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(announcements.result.wait_for(0s), std::future_status::timeout);
}

// The lists reach the registry: its servers can be looked up by id.
TEST(ListIntakeRegistry, ReceivedServersAreRegistered) {
  // The io_context is never run: the handler here is called directly, with no bus.
  boost::asio::io_context io;
  auto manager = SignalingServerManager::create(io.get_executor());
  // Parses the same hex the fixture writes to the key file.
  const auto key = *PasswordKey::from_hex(kKeyHex);
  SignalingServersCommand command;
  command.signalingServers = {
      SignalingServersEntry{"first", "127.0.0.1", 9, "user", encrypted("pw-1"), std::nullopt},
      SignalingServersEntry{"second", "127.0.0.1", 9, "user", "not base64!", std::nullopt},
      SignalingServersEntry{"third", "127.0.0.1", 9, "user", encrypted("pw-3"), std::nullopt},
  };
  // The call succeeds even though "second" cannot be decrypted. Only the entries that decrypt are
  // registered and can be looked up.
  ASSERT_TRUE(handle_signaling_servers_available_event(*manager, command, key).has_value());
  EXPECT_TRUE(manager->get_server("first").has_value());
  EXPECT_FALSE(manager->get_server("second").has_value());
  EXPECT_TRUE(manager->get_server("third").has_value());
}

}  // namespace
}  // namespace kvo_corvane
