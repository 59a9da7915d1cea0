#include "kvo_corvane/bus/bus_connection.hpp"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "bus_fixture.hpp"
#include "kvo_corvane/bus/port_announcement.hpp"

namespace kvo_corvane {
namespace {

using namespace kvo_corvane::testing;

using BusConnection = BusTaskTest;

// A bus that cannot be reached says why within the first attempt, once,
// whatever the NATS client retries behind it.
TEST_F(BusConnection, AFailedConnectionIsReportedWithItsReasonOncePerAttempt) {
  kvo_testing::TestPki stranger(broker_.dir() / "stranger", "kvo stranger CA");
  const auto foreign_cert = stranger.issue("program-foreign");
  struct Case {
    const char* name;
    std::string variable;
    std::string value;
    std::string warning;  // the WARN line begins with this, and holds `reason`
    std::string reason;
    bool attempt_ends;
  };
  const Case cases[] = {
      {"broker certificate not trusted", "SSL_CERT_FILE", stranger.ca_cert().string(),
       "Failed to handle server TCP port publication: SSL handshake error: ", "unable to get local issuer certificate",
       true},
      {"client certificate refused", "KVO_CLIENT_CERTIFICATE_PATH", foreign_cert.cert.string(),
       // The broker's alert is read only when it arrives before the client's next write.
       "Failed to handle server TCP port publication: ", "", true},
      {"no broker", "KVO_NATS_BROKER_PORT", "1",
       "Failed to connect to NATS server at localhost:1 (stream-server-info): ",
       "No server available for connection; retrying in the background", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string saved_cert = *corvane::platform::env_var("KVO_CLIENT_CERTIFICATE_PATH");
    const std::string saved_key = *corvane::platform::env_var("KVO_CLIENT_PRIVATE_KEY_PATH");
    const std::string saved = *corvane::platform::env_var(c.variable);
    set(c.variable, c.value);
    if (c.variable == "KVO_CLIENT_CERTIFICATE_PATH") set("KVO_CLIENT_PRIVATE_KEY_PATH", foreign_cert.key.string());
    const std::size_t before = capture_.records().size();

    if (c.attempt_ends) {
      // The task's own loop, stopped at its first pause.
      const corvane::Delay stop([](std::chrono::milliseconds) -> boost::asio::awaitable<void> {
        throw StopLoop{};
        co_return;
      });
      auto loop = runtime_.start(publish_server_tcp_port_events(1, stop));
      ASSERT_EQ(loop.wait_for(20s), std::future_status::ready);
      EXPECT_THROW(loop.get(), StopLoop);
    } else {
      auto attempt = start_stoppable(publish_server_tcp_port_events_inner(1));
      // The client goes on trying in the background: several retries.
      std::this_thread::sleep_for(5s);
      EXPECT_EQ(attempt.result.wait_for(0s), std::future_status::timeout);
      attempt.cancel();
      EXPECT_THROW(attempt.result.get(), boost::system::system_error);
    }
    std::vector<std::string> warnings;
    const auto records = capture_.records();
    for (std::size_t i = before; i < records.size(); ++i) {
      if (records[i].level == corvane::log::Level::Warn) warnings.push_back(records[i].message);
    }
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
    EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << warnings[0];
    EXPECT_NE(warnings[0].find(c.reason), std::string::npos) << warnings[0];
    set(c.variable, saved);
    set("KVO_CLIENT_CERTIFICATE_PATH", saved_cert);
    set("KVO_CLIENT_PRIVATE_KEY_PATH", saved_key);
  }
}

TEST_F(BusConnection, ALostConnectionIsReportedOnceAndAgainAfterItCameBack) {
  auto attempt = start_stoppable(publish_server_tcp_port_events_inner(443));
  ASSERT_TRUE(wait_for_log("NATS client status updated: connected"));
  const std::string lost = fmt::format("Lost NATS connection to localhost:{} (stream-server-info): ", broker_.port());

  for (int round = 1; round <= 2; ++round) {
    broker_.stop();
    ASSERT_TRUE(wait_for_log(lost, round));
    // The client's retries while the broker is away add nothing.
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(capture_.find(lost).size(), static_cast<std::size_t>(round));
    broker_.start();
    ASSERT_TRUE(wait_for_log("NATS client status updated: connected", round + 1, 30s));
  }
  // Closing it ourselves is no loss.
  attempt.cancel();
  EXPECT_THROW(attempt.result.get(), boost::system::system_error);
  ASSERT_TRUE(wait_for_log("End processing NATS client status events"));
  EXPECT_EQ(capture_.find(lost).size(), 2u);
}

// The client calls back from its own threads, its last call after its
// owner closed it: the owner's release must end those calls and free the
// callback, whose sender posts to a runtime that may be gone next.
TEST_F(BusConnection, ReleasingTheClientEndsItsCallbacks) {
  struct Case {
    const char* name;
    bool broker_there;
  };
  for (const Case c : {Case{"connected", true}, Case{"retrying in the background", false}}) {
    SCOPED_TRACE(c.name);
    const std::string saved = *corvane::platform::env_var("KVO_NATS_BROKER_PORT");
    if (!c.broker_there) set("KVO_NATS_BROKER_PORT", "1");
    auto token = std::make_shared<int>(0);
    std::atomic<bool> released{false};
    std::atomic<int> calls_after_release{0};
    NatsEventCallback on_event = [token, &released, &calls_after_release](const NatsClientEvent&) {
      if (released.load()) ++calls_after_release;
    };
    auto connected = runtime_.run(get_kvo_service_api_client("release-test", std::move(on_event)));
    ASSERT_TRUE(connected.has_value()) << connected.error().message();
    std::optional<kvo_service_api::KvoServiceApiClient> client(std::move(*connected));
    if (c.broker_there) {
      ASSERT_TRUE(kvo_testing::wait_until([&] { return program_connections().size() == 1; }, 10s));
    }
    client.reset();
    released.store(true);
    EXPECT_EQ(token.use_count(), 1) << "the callback outlived its client";
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(calls_after_release.load(), 0);
    set("KVO_NATS_BROKER_PORT", saved);
  }
}

// What the operator names must be usable: a clear error at once, never a
// read without end, a wait on a pipe or a broker address made of garbage.
TEST_F(BusConnection, SettingsThatCannotWorkEndTheAttemptWithAClearError) {
  const auto fifo = broker_.dir() / "key.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto big = broker_.dir() / "big.pem";
  std::ofstream(big) << std::string(2 * 1024 * 1024, 'A');
  struct Case {
    std::string variable;
    std::optional<std::string> value;  // nullopt: unset
    std::string error;
  };
  const Case cases[] = {
      {"KVO_NATS_BROKER_PORT", "99999",
       "invalid port '99999' in environment variable 'KVO_NATS_BROKER_PORT': a number from 1 to 65535 is expected"},
      {"KVO_NATS_BROKER_PORT", "", "invalid port '' in environment variable 'KVO_NATS_BROKER_PORT'"},
      {"KVO_NATS_BROKER_PORT", "0", "invalid port '0' in environment variable"},
      {"KVO_NATS_BROKER_PORT", "4222,nats://localhost:4223", "invalid port '4222,nats://localhost:4223' in"},
      {"KVO_NATS_BROKER_PORT", " 4222", "invalid port ' 4222' in"},
      {"KVO_CLIENT_CERTIFICATE_PATH", "/dev/zero",
       "File '/dev/zero' of environment variable 'KVO_CLIENT_CERTIFICATE_PATH' cannot be used: not a regular file"},
      {"KVO_CLIENT_PRIVATE_KEY_PATH", fifo.string(),
       "File '" + fifo.string() +
           "' of environment variable 'KVO_CLIENT_PRIVATE_KEY_PATH' cannot be used: not a regular file"},
      {"KVO_CLIENT_CERTIFICATE_PATH", big.string(), "cannot be used: larger than 1048576 bytes"},
      {"KVO_CLIENT_CERTIFICATE_PATH", broker_.dir().string(), "cannot be used: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value.value_or("(unset)"));
    const std::string saved = *corvane::platform::env_var(c.variable);
    set(c.variable, *c.value);
    auto result = runtime_.run(publish_server_tcp_port_events_inner(1));
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().message().find(c.error), std::string::npos) << result.error().message();
    set(c.variable, saved);
  }
  EXPECT_TRUE(program_connections().empty());
}

}  // namespace
}  // namespace kvo_corvane
