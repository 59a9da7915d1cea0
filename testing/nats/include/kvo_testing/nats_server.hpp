#pragma once

// A real nats-server for tests: its own temporary directory, certificate
// authority and broker certificate; TLS on a free loopback port with client
// certificates required; a monitoring port to look at its connections.
// The broker is a child process of the test, ended and reaped by pid in
// stop() and in the destructor. Create it on the test's main thread: the
// child is also killed when the creating thread ends.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kvo_testing/child_process.hpp"
#include "kvo_testing/temp_dir.hpp"
#include "kvo_testing/test_pki.hpp"
#include "kvo_testing/wait_until.hpp"

namespace kvo_testing {

// One client connection as the broker's monitoring endpoint shows it.
struct BrokerConnection {
  std::string name;                        // the client's name, empty when it gave none
  std::uint64_t messages_in = 0;           // messages the client published on this connection
  std::vector<std::string> subscriptions;  // subjects
  // The client's CONNECT arrived. Until then the broker lists a connection
  // still in its TLS handshake, or one its client gave up on (a slow
  // handshake that timed out on the client's side lingers until the broker's
  // own time-out).
  bool established = false;
};

class NatsServer {
 public:
  NatsServer();  // starts the broker; throws when it does not come up
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }
  const TestPki& pki() const { return *pki_; }
  // A client certificate issued by the broker's CA.
  IssuedCertificate issue_client_certificate(const std::string& name) const;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "tls://localhost:<port>"
  pid_t pid() const { return broker_.pid(); }
  bool running() const { return broker_.pid() > 0; }

  // Ends the broker (SIGTERM, then SIGKILL after 5 s) and reaps it.
  void stop();
  // Starts it again on the same port.
  void start();
  void restart() {
    stop();
    start();
  }

  // From the monitoring endpoint; nullopt when it cannot be read.
  std::optional<std::vector<BrokerConnection>> connections() const;
  std::optional<std::size_t> connection_count() const;
  // Subscriptions to exactly `subject`, over all client connections.
  std::optional<std::size_t> subscription_count(const std::string& subject) const;

 private:
  void launch();
  std::optional<std::string> monitor_get(const std::string& path) const;

  TempDir dir_;
  std::optional<TestPki> pki_;
  std::filesystem::path config_;
  std::filesystem::path log_;
  std::uint16_t port_ = 0;
  std::uint16_t monitor_port_ = 0;
  ChildProcess broker_;
};

}  // namespace kvo_testing
