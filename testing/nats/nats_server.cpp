/*
 * Brings up a nats-server child for tests and reads its monitoring endpoint over plain HTTP. The
 * constructor builds the PKI and the broker certificate, picks two free loopback ports, writes a
 * config with TLS and client-certificate verification, and calls launch, retrying with fresh ports
 * up to five times. launch starts the child with its output appended to the log file and waits
 * until both ports accept connections or the child exits. connections parses /connz with
 * subscription lists, and connection_count and subscription_count are derived from it; all three
 * give nullopt when the broker is down or its reply cannot be read.
 */
#include "kvo_testing/nats_server.hpp"
#include "kvo_testing/wait_until.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kvo_testing {
namespace {

// Only these two fixed paths are tried, in this order; the first executable one wins, otherwise
// construction fails.
std::filesystem::path broker_binary() {
  for (const char* candidate : {"/usr/sbin/nats-server", "/usr/bin/nats-server"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  throw std::runtime_error("nats-server not found");
}

int loopback_socket(std::uint16_t port, bool connect_to) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = connect_to ? connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)
                            : bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Binding port 0 lets the kernel choose an ephemeral port, which getsockname reads back. The
// socket is closed at once, so the port is only free at that moment, not reserved.
std::uint16_t free_port() {
  const int fd = loopback_socket(0, false);
  if (fd < 0) throw std::runtime_error("cannot bind a loopback port");
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// True when a TCP connect succeeds, that is, something listens on the port; the probe connection
// is closed straight away.
bool accepts(std::uint16_t port) {
  const int fd = loopback_socket(port, true);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace

NatsServer::NatsServer() : dir_("kvo-nats") {
  pki_.emplace(dir_ / "pki", "kvo test bus CA");
  const auto cert = pki_->issue("broker", {"localhost"}, {"127.0.0.1"});
  config_ = dir_ / "nats.conf";
  log_ = dir_ / "nats.log";
  // A port picked here may be taken by someone else before the broker binds it.
  for (int attempt = 0;; ++attempt) {
    // Five attempts in all (attempt 0 to 4). Each one picks fresh ports and rewrites the config
    // before launching.
    port_ = free_port();
    // Both probe sockets are already closed, so the kernel may hand out the same number twice; the
    // loop keeps the two ports distinct.
    do {
      monitor_port_ = free_port();
    } while (monitor_port_ == port_);
    // Braces are doubled for fmt. verify: true makes the broker demand a client certificate signed
    // by ca_file, and timeout sets the broker's TLS handshake limit.
    std::ofstream(config_) << fmt::format(
        "listen: 127.0.0.1:{}\n"
        "http: 127.0.0.1:{}\n"
        "tls {{\n"
        "  cert_file: \"{}\"\n"
        "  key_file: \"{}\"\n"
        "  ca_file: \"{}\"\n"
        "  verify: true\n"
        "  timeout: 5\n"
        "}}\n",
        port_, monitor_port_, cert.cert.string(), cert.key.string(), pki_->ca_cert().string());
    try {
      launch();
      return;
    } catch (const std::exception&) {
      // After the fifth failed launch, the last error propagates out of the constructor.
      if (attempt >= 4) throw;
    }
  }
}

// Runs before the members are destroyed, so the child is ended and reaped while the directory
// holding its config and log still exists.
NatsServer::~NatsServer() { stop(); }

IssuedCertificate NatsServer::issue_client_certificate(const std::string& name) const {
  return pki_->issue(name, {"localhost"}, {"127.0.0.1"});
}

std::string NatsServer::url() const { return fmt::format("tls://localhost:{}", port_); }

// Does nothing while the child runs. Otherwise it relaunches with the config written at
// construction, so the broker comes back on the same ports.
void NatsServer::start() {
  if (running()) return;
  launch();
}

void NatsServer::launch() {
  ChildOptions options;
  options.argv = {broker_binary().string(), "-c", config_.string()};
  options.out = Redirect::append_to(log_);
  options.err = Redirect::append_to(log_);
  broker_ = ChildProcess::start(options);
  // Waiting ends early when the child exits, so a broker that dies at once does not cost the full
  // 10 s. Both listeners must accept before the broker counts as up.
  const bool up = wait_until([&] { return !broker_.running() || (accepts(port_) && accepts(monitor_port_)); },
                             std::chrono::seconds(10));
  // running() is checked again because the wait may have ended on the child's exit. In both
  // failure cases the child is stopped before throwing.
  if (!running() || !up) {
    stop();
    throw std::runtime_error("nats-server did not come up, see " + log_.string());
  }
}

void NatsServer::stop() { broker_.stop(std::chrono::seconds(5)); }

// A minimal HTTP/1.0 GET. The server closes the connection after replying, so reading until recv
// returns 0 or fails gathers the whole response.
std::optional<std::string> NatsServer::monitor_get(const std::string& path) const {
  if (!running()) return std::nullopt;
  const int fd = loopback_socket(monitor_port_, true);
  if (fd < 0) return std::nullopt;
  // 5 s send and receive time-outs keep a hung broker from blocking the test. A timed-out recv
  // ends the loop with whatever has arrived.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const std::string request = fmt::format("GET {} HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", path);
  // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. A short send counts as a
  // failure.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return std::nullopt;
  }
  std::string response;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    response.append(buffer.data(), static_cast<std::size_t>(n));
  }
  close(fd);
  // Everything up to the first blank line is header and is dropped; no blank line gives nullopt.
  const auto body = response.find("\r\n\r\n");
  if (body == std::string::npos) return std::nullopt;
  return response.substr(body + 4);
}

std::optional<std::vector<BrokerConnection>> NatsServer::connections() const {
  // subs=1 asks the broker to include each connection's subscription list.
  const auto body = monitor_get("/connz?subs=1");
  if (!body) return std::nullopt;
  // With exceptions off, malformed text parses to a discarded value, which fails is_object and
  // gives nullopt.
  const auto json = nlohmann::json::parse(*body, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  std::vector<BrokerConnection> out;
  // A valid object without a connections array gives an empty list, not nullopt.
  if (!json.contains("connections") || !json["connections"].is_array()) return out;
  for (const auto& c : json["connections"]) {
    BrokerConnection connection;
    connection.name = c.value("name", "");
    connection.messages_in = c.value("in_msgs", std::uint64_t{0});
    // The lang field comes from the client's CONNECT, so its presence marks a connection past that
    // point.
    connection.established = c.contains("lang");
    if (c.contains("subscriptions_list") && c["subscriptions_list"].is_array()) {
      for (const auto& s : c["subscriptions_list"]) {
        // Entries that are not strings are skipped.
        if (s.is_string()) connection.subscriptions.push_back(s.get<std::string>());
      }
    }
    out.push_back(std::move(connection));
  }
  return out;
}

std::optional<std::size_t> NatsServer::connection_count() const {
  auto all = connections();
  if (!all) return std::nullopt;
  return all->size();
}

// Subjects are compared as exact strings, so a wildcard subscription never matches a concrete
// subject. Two clients each subscribed to "a.b" give 2 for "a.b".
std::optional<std::size_t> NatsServer::subscription_count(const std::string& subject) const {
  auto all = connections();
  if (!all) return std::nullopt;
  std::size_t count = 0;
  for (const auto& c : *all) {
    for (const auto& s : c.subscriptions) count += s == subject ? 1 : 0;
  }
  return count;
}

}  // namespace kvo_testing
