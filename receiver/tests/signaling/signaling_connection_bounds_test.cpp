// The connection task against signaling servers that misbehave: one that
// turns every connection away right after the hello, one that sends frames
// over the size limit, one that floods frames each earning a WARN, and a path
// that carries the server's frames but none of ours.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "corvane/logging/logging.hpp"
#include "corvane/runtime/spawn.hpp"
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
using kvo_testing::TestSignalingServer;
using kvo_testing::wait_until;

constexpr std::string_view kTarget = "corvane::signaling_server_connection";
constexpr auto kWait = 20s;

const kvo_testing::IssuedCertificate& server_certificate() {
  struct Holder {
    kvo_testing::TempDir dir{"kvo-connection-bounds-test"};
    kvo_testing::TestPki pki{dir.path()};
    kvo_testing::IssuedCertificate certificate = pki.issue("server");
  };
  static Holder holder;
  return holder.certificate;
}

// Real waits, `scale` times shorter than asked for; records what was asked.
struct ScaledDelays {
  explicit ScaledDelays(int scale) : scale(scale) {}
  const int scale;
  std::mutex mutex;
  std::vector<long> requested;  // seconds; the send retries' 1 s left out

  std::vector<long> backoff() {
    std::lock_guard lock(mutex);
    return requested;
  }
};

Delay scaled(std::shared_ptr<ScaledDelays> delays) {
  return Delay([delays](std::chrono::milliseconds wait) -> boost::asio::awaitable<void> {
    if (wait != 1s) {
      std::lock_guard lock(delays->mutex);
      delays->requested.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait / delays->scale);
    co_await timer.async_wait(boost::asio::use_awaitable);
  });
}

// Peak resident memory of this process in KiB, from /proc.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

class ConnectionBoundsTest : public ::testing::Test {
 protected:
  ~ConnectionBoundsTest() override {
    if (HasFailure())
      for (const auto& record : capture_.find("", std::nullopt, kTarget))
        std::fprintf(stderr, "%d %s\n", static_cast<int>(record.level), record.message.substr(0, 200).c_str());
    task_.cancel();
    std::this_thread::sleep_for(50ms);
  }

  // `handled` gets every frame the task hands on; a frame that begins with
  // "bad" is refused, as a record the session manager cannot read.
  void connect(const std::string& address, Delay delay, ConnectionTimeouts timeouts = {}) {
    auto connection = BodyWornSignalingServerConnection::create(
        TarvoConnectionData{address, "user", "pw", std::nullopt}, ServerCertificateValidation::Off);
    ASSERT_TRUE(connection) << connection.error().message();
    connection_ = *connection;
    task_ = spawn_cancellable(runtime_.executor(), BodyWornSignalingServerConnection::process_messages(
                                                       connection_,
                                                       [handled = handled_](std::string_view text) -> VoidResult {
                                                         if (text.starts_with("bad")) return fail("unreadable record");
                                                         std::lock_guard lock(handled->mutex);
                                                         handled->frames.emplace_back(text);
                                                         return {};
                                                       },
                                                       std::move(delay), timeouts));
  }

  std::size_t lines(std::string_view needle, std::optional<log::Level> level = std::nullopt) const {
    return capture_.find(needle, level, kTarget).size();
  }

  struct Handled {
    std::mutex mutex;
    std::vector<std::string> frames;
    std::vector<std::string> copy() {
      std::lock_guard lock(mutex);
      return frames;
    }
  };

  log::Capture capture_;
  TestSignalingServer server_{server_certificate()};
  kvo_testing::TestRuntime runtime_;
  std::shared_ptr<Handled> handled_ = std::make_shared<Handled>();
  std::shared_ptr<BodyWornSignalingServerConnection> connection_;
  TaskHandle task_;
};

// 75 s of a server that closes every connection right after the hello, with
// the waits 25 times shorter: the attempts follow the back-off steps, and each
// costs a few lines.
TEST_F(ConnectionBoundsTest, AServerThatClosesAtOnceGetsTheBackOff) {
  constexpr int kScale = 25;
  server_.on_frame([this](const kvo_testing::ReceivedFrame& frame) { server_.close(frame.connection); });
  auto delays = std::make_shared<ScaledDelays>(kScale);
  connect(server_.address(), scaled(delays));

  std::this_thread::sleep_for(75s / kScale);
  const std::size_t connections = server_.connection_count();
  RecordProperty("connections_in_75s", std::to_string(connections));
  // At 0, 10, 30 and 70 s (the handshakes' time added on).
  EXPECT_GE(connections, 3u);
  EXPECT_LE(connections, 5u);
  const auto backoff = delays->backoff();
  ASSERT_GE(backoff.size(), 2u);
  EXPECT_EQ(std::vector<long>(backoff.begin(), backoff.begin() + 2), (std::vector<long>{10, 20}));

  std::size_t lines_at_info_or_above = 0;
  std::size_t all_lines = 0;
  for (const auto& record : capture_.records()) {
    if (record.target != kTarget) continue;
    ++all_lines;
    if (record.level <= log::Level::Info) ++lines_at_info_or_above;
  }
  EXPECT_LE(lines_at_info_or_above, 2 * connections) << all_lines;
  EXPECT_LE(all_lines, 8 * connections);
  EXPECT_EQ(lines("Renew WebSocket connection", log::Level::Info), connections);
}

// Only a connection that lived for the settled time is renewed at once and
// starts the steps again at 10 s.
TEST_F(ConnectionBoundsTest, ALongLivedConnectionIsRenewedAtOnceAndRestartsTheSteps) {
  ConnectionTimeouts timeouts;
  timeouts.settled = 1s;
  // The first three sockets are closed at once, the fourth lives on.
  // Shared with the server's reader, which may still see a frame after the
  // test body has returned.
  auto close_all = std::make_shared<std::atomic<bool>>(false);
  server_.on_frame([this, close_all](const kvo_testing::ReceivedFrame& frame) {
    if (frame.connection <= 3 || *close_all) server_.close(frame.connection);
  });
  auto delays = std::make_shared<ScaledDelays>(100);
  connect(server_.address(), scaled(delays), timeouts);
  ASSERT_TRUE(server_.wait_for_frames(4, kWait));  // the fourth socket's hello
  EXPECT_EQ(delays->backoff(), (std::vector<long>{10, 20, 40}));

  // Lived past the settled time: renewed without a wait.
  std::this_thread::sleep_for(timeouts.settled + 200ms);
  *close_all = true;
  server_.close();
  ASSERT_TRUE(server_.wait_for_connections(6, kWait));
  const auto backoff = delays->backoff();
  ASSERT_GE(backoff.size(), 4u);
  EXPECT_EQ(std::vector<long>(backoff.begin(), backoff.begin() + 4), (std::vector<long>{10, 20, 40, 10}));
}

// A frame over the limit ends its connection with a WARN before its payload
// is read; one at the limit is taken whole.
TEST_F(ConnectionBoundsTest, AFrameOverTheSizeLimitEndsItsConnection) {
  auto delays = std::make_shared<ScaledDelays>(1000);
  connect(server_.address(), scaled(delays));
  ASSERT_TRUE(server_.wait_for_frames(1, kWait));

  const std::string at_limit = std::string(signaling_message_limit, 'a');
  server_.send_text(at_limit);
  ASSERT_TRUE(wait_until([&] { return !handled_->copy().empty(); }, kWait));
  EXPECT_EQ(handled_->copy().at(0).size(), signaling_message_limit);
  EXPECT_EQ(server_.connection_count(), 1u);

  // 16 MiB of "[{},{},...]", what a hostile server sends to make us parse.
  std::string flood = "[";
  while (flood.size() < 16 * 1024 * 1024) flood += "{},";
  flood.back() = ']';
  const long peak_before = peak_rss_kib();
  server_.send_text(flood);
  ASSERT_TRUE(server_.wait_for_end(1, kWait));
  ASSERT_TRUE(server_.wait_for_connections(2, kWait));
  EXPECT_EQ(lines("> - Failed to receive message: message over 1048576 bytes", log::Level::Warn), 1u);
  EXPECT_EQ(lines("Renew WebSocket connection", log::Level::Info), 1u);
  EXPECT_EQ(handled_->copy().size(), 1u);
  // The test server's own copies of the frame aside, the frame cost nothing.
  const long growth_mib = (peak_rss_kib() - peak_before) / 1024;
  RecordProperty("peak_rss_growth_mib", std::to_string(growth_mib));
  EXPECT_LT(growth_mib, 120);

  // The renewed connection serves as before.
  server_.send_text("after");
  ASSERT_TRUE(wait_until([&] { return handled_->copy().size() == 2; }, kWait));
  EXPECT_EQ(handled_->copy().at(1), "after");
}

// 5,000 frames of 4 KB, each one a WARN: a burst of lines, then one that
// counts the rest; the log stays small and good frames still go through.
TEST_F(ConnectionBoundsTest, FramesThatEachEarnAWarnAreRateLimited) {
  connect(server_.address(), Delay{});
  ASSERT_TRUE(server_.wait_for_frames(1, kWait));
  constexpr int kFrames = 5'000;
  const std::string bad = "bad" + std::string(4096, 'x');
  for (int i = 0; i < kFrames; ++i) server_.send_text(bad);
  server_.send_text("good");
  ASSERT_TRUE(wait_until([&] { return !handled_->copy().empty(); }, 180s));

  const auto warnings = capture_.find("", log::Level::Warn, kTarget);
  std::size_t bytes = 0;
  for (const auto& record : warnings) bytes += record.message.size();
  RecordProperty("warn_bytes", std::to_string(bytes));
  EXPECT_LE(lines("Failed to process message bad", log::Level::Warn), 40u);  // a burst of 20, one more per 10 s
  EXPECT_LT(bytes, 300'000u);
  EXPECT_EQ(server_.connection_count(), 1u);

  // When the connection ends, the count of the lines left out is written:
  // with the lines written, it accounts for every frame.
  server_.close();
  auto accounted = [&] {
    std::size_t n = lines("Failed to process message bad", log::Level::Warn);
    for (const auto& record : capture_.find(" similar lines left out", log::Level::Warn, kTarget))
      n += std::stoul(record.message.substr(record.message.find("> - ") + 4));
    return n;
  };
  EXPECT_TRUE(wait_until([&] { return accounted() == static_cast<std::size_t>(kFrames); }, kWait)) << accounted();
}

// The server's frames keep coming, ours go nowhere: our pings go unanswered
// and the socket is given up within the keep-alive bound.
TEST_F(ConnectionBoundsTest, APathDeadTowardsTheServerIsGivenUp) {
  kvo_testing::StallingProxy proxy(server_.port());
  ConnectionTimeouts timeouts;
  timeouts.idle = 1500ms;
  connect(proxy.address(), Delay{}, timeouts);
  ASSERT_TRUE(server_.wait_for_frames(1, kWait));

  // Pings are answered: a live socket stays though the server is talking.
  std::atomic<bool> talking{true};
  std::thread talker([&] {
    while (talking) {
      server_.send_text("chatter");
      std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(3 * timeouts.idle);
  EXPECT_EQ(lines("Failed to receive message", log::Level::Warn), 0u);

  proxy.stall_to_server();
  const auto stalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return lines("Failed to receive message", log::Level::Warn) == 1; }, kWait));
  const auto given_up = std::chrono::steady_clock::now() - stalled;
  talking = false;
  talker.join();
  EXPECT_LT(given_up, timeouts.idle + 1s);
  EXPECT_EQ(lines("Renew WebSocket connection", log::Level::Info), 1u);
}

}  // namespace
}  // namespace corvane
