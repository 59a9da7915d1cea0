#pragma once

// A broker, the program's bus settings in the environment (port, client
// certificate, the broker's CA as trust store), a test peer on the bus, a
// runtime for the tasks and a capture of every log line.

#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <gtest/gtest.h>

#include "corvane/logging/logging.hpp"
#include "corvane/runtime/platform.hpp"
#include "corvane/runtime/spawn.hpp"
#include "kvo_testing/nats_server.hpp"
#include "kvo_testing/nats_test_client.hpp"
#include "kvo_testing/test_runtime.hpp"
#include "kvo_testing/wait_until.hpp"

namespace kvo_corvane::testing {

using namespace std::chrono_literals;

inline const std::string kCommandSubject = "internal.ostrel-streaming";
inline const std::string kEventSubject = "internal.ostrel-streaming.events";
inline const std::string kPublishCommandId = "ostrelStreamingPublishStreamServerInfoCommand";
inline const std::string kUseServersCommandId = "ostrelStreamingUseSignalingServersCommand";

class BusTaskTest : public ::testing::Test {
 protected:
  BusTaskTest() : program_cert_(broker_.issue_client_certificate("program")), peer_(broker_, "test-peer") {
    set("KVO_NATS_BROKER_PORT", std::to_string(broker_.port()));
    set("KVO_CLIENT_CERTIFICATE_PATH", program_cert_.cert.string());
    set("KVO_CLIENT_PRIVATE_KEY_PATH", program_cert_.key.string());
    set("SSL_CERT_FILE", broker_.pki().ca_cert().string());
  }
  ~BusTaskTest() override {
    for (const auto& name : set_) unsetenv(name.c_str());
  }

  void set(const std::string& name, const std::string& value) {
    ASSERT_TRUE(corvane::platform::set_env_var(name, value).has_value());
    set_.push_back(name);
  }

  // The established connections that are not a test peer's.
  std::vector<kvo_testing::BrokerConnection> program_connections() const {
    std::vector<kvo_testing::BrokerConnection> out;
    for (auto& c : broker_.connections().value_or(std::vector<kvo_testing::BrokerConnection>{})) {
      if (c.established && c.name.rfind("test-peer", 0) != 0) out.push_back(c);
    }
    return out;
  }

  bool wait_for_subscriber(std::chrono::milliseconds timeout = 10s) const {
    return kvo_testing::wait_until([&] { return broker_.subscription_count(kCommandSubject).value_or(0) >= 1; },
                                   timeout);
  }

  bool wait_for_log(std::string_view text, std::size_t count = 1, std::chrono::milliseconds timeout = 15s) const {
    return kvo_testing::wait_until([&] { return capture_.find(text).size() >= count; }, timeout);
  }

  // Messages of the records from `from` on.
  std::vector<std::string> messages_since(std::size_t from) const {
    std::vector<std::string> out;
    const auto records = capture_.records();
    for (std::size_t i = from; i < records.size(); ++i) out.push_back(records[i].message);
    return out;
  }

  // Index of the n-th (from 0) record containing `text`, or npos.
  std::size_t index_of(std::string_view text, std::size_t n = 0) const {
    const auto records = capture_.records();
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (records[i].message.find(text) != std::string::npos && n-- == 0) return i;
    }
    return std::string::npos;
  }

  // A task that the test stops with `cancel()`: it ends at its next wait,
  // and `result` then holds operation_aborted. An attempt that is connected
  // ends no other way.
  template <class T>
  struct Stoppable {
    corvane::TaskHandle handle;
    std::future<T> result;
    void cancel() const { handle.cancel(); }
    // A test that failed half-way still ends its task before the runtime
    // goes, so that no bus callback posts to an io_context that is gone.
    ~Stoppable() {
      if (!result.valid()) return;
      handle.cancel();
      result.wait_for(30s);
    }
  };
  template <class T>
  Stoppable<T> start_stoppable(boost::asio::awaitable<T> task) {
    auto [wrapped, future] = kvo_testing::TestRuntime::with_future(std::move(task));
    return {corvane::spawn_cancellable(runtime_.executor(), std::move(wrapped)), std::move(future)};
  }

  corvane::log::Capture capture_;
  kvo_testing::NatsServer broker_;
  kvo_testing::IssuedCertificate program_cert_;
  kvo_testing::NatsTestClient peer_;
  kvo_testing::TestRuntime runtime_;
  std::vector<std::string> set_;
};

// Ends a task loop from inside its injected delay.
struct StopLoop {};

}  // namespace kvo_corvane::testing
