#pragma once

// Everything the program needs, started for real on loopback inside the
// current network namespace (which must be one made by scripts/in-netns):
// certificates, a nats-server with TLS, the relaying test signaling server
// with its simulated cameras, the password key file, a configuration file and
// the program itself as a child process. The rig then publishes the server
// list on the bus (password encrypted as the list's publisher does) and waits
// until the program holds a WebSocket to the relay. curl, with a client
// certificate, is the HTTPS client.
//
// Every process the rig starts is ended by its pid in stop() and in the
// destructor. Create the rig on the main thread: children are also killed
// when the thread that started them ends.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kvo_testing/camera.hpp"
#include "kvo_testing/child_process.hpp"
#include "kvo_testing/nats_server.hpp"
#include "kvo_testing/nats_test_client.hpp"
#include "kvo_testing/signaling_relay.hpp"
#include "kvo_testing/temp_dir.hpp"
#include "kvo_testing/test_pki.hpp"

namespace kvo_testing {

struct EndToEndOptions {
  std::filesystem::path program;  // the kvo-corvane executable
  std::string server_id = "relay-1";
  std::vector<std::string> targets{"camera-1"};
  CameraOptions camera{CameraOptions::Audio::Aac, true};
  bool audio_enabled = true;
  // The program's KVO_LOG.
  std::string log_filter = "trace";
  // Keep the rig's directory (certificates, configuration, logs) after stop;
  // also kept when KVO_E2E_KEEP is set in the environment.
  bool keep_dir = false;
};

struct CurlRequest {
  std::string target = "/mkv";  // path and query
  std::optional<std::chrono::seconds> max_time;
  // The certificate curl presents; nullopt with use_client_certificate true
  // means the rig's own client certificate.
  bool use_client_certificate = true;
  std::optional<IssuedCertificate> certificate;
  std::vector<std::string> extra_args;  // for example --http2-prior-knowledge
  std::filesystem::path output;         // the body; empty: a new file in the rig's directory
};

struct CurlResult {
  int exit_code = -1;  // curl's exit status (28: --max-time reached)
  int http_code = 0;   // 0 when no response came
  std::string http_version;
  std::map<std::string, std::string> headers;  // lower-case names
  std::filesystem::path body_file;
  std::string error_text;  // curl's standard error

  std::string body() const;
  std::string describe() const;
};

class EndToEndRig {
 public:
  // Starts everything and waits until the program is connected to the relay;
  // throws std::runtime_error (with the program's log tail) when a step fails.
  explicit EndToEndRig(EndToEndOptions options);
  ~EndToEndRig();
  EndToEndRig(const EndToEndRig&) = delete;
  EndToEndRig& operator=(const EndToEndRig&) = delete;

  // Ends the program, the relay (and its cameras) and the broker; idempotent.
  void stop();

  const EndToEndOptions& options() const { return options_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::uint16_t https_port() const { return https_port_; }
  pid_t program_pid() const { return program_.pid(); }
  // The certificate the rig's HTTPS clients present.
  const IssuedCertificate& client_certificate() const { return client_certificate_; }
  bool program_running();
  // Waits up to `timeout` for the program to end on its own; how it ended.
  std::optional<ExitStatus> wait_for_program_exit(std::chrono::milliseconds timeout);

  NatsServer& nats() { return *nats_; }
  SignalingRelay& relay() { return *relay_; }
  // Subscribed to "internal.ostrel-streaming.events" before the program started.
  NatsTestClient& bus() { return *bus_; }

  const std::string& signaling_username() const { return username_; }
  const std::string& signaling_password() const { return password_; }
  // A client certificate from a certificate authority the program does not trust.
  IssuedCertificate foreign_client_certificate();

  // Publishes the server list (the relay, its credentials) on the bus.
  void publish_server_list();

  // "/mkv?server=<server id>&target=<target>" with the parts URL-encoded.
  std::string stream_target(const std::string& target) const;
  // May run on several threads at once (clients that stream side by side).
  CurlResult curl(const CurlRequest& request);

  // The program's log files and its standard output and error, concatenated.
  std::string log_text() const;
  std::string log_tail(std::size_t lines = 60) const;
  // Polls the log until `needle` occurs at least `count` times (the order
  // of the bus tests' helper of the same name).
  bool wait_for_log(const std::string& needle, std::size_t count, std::chrono::milliseconds timeout) const;

  // Every value that must never reach a log: the signaling password, the
  // Authorization value, the access token and the TURN credentials (their
  // random cores, which stay the same in URL-encoded form).
  std::vector<std::string> secrets() const;

 private:
  void start();
  void launch_program();
  void wait_for_program();
  void wait_for_relay_connection();

  EndToEndOptions options_;
  std::optional<TempDir> temp_dir_;
  std::filesystem::path dir_;  // temp_dir_'s
  std::filesystem::path log_dir_;
  std::filesystem::path program_output_;
  std::unique_ptr<NatsServer> nats_;
  std::optional<TestPki> pki_;
  std::optional<TestPki> foreign_pki_;
  IssuedCertificate https_certificate_;
  IssuedCertificate client_certificate_;
  IssuedCertificate bus_certificate_;
  std::filesystem::path ca_bundle_;
  std::unique_ptr<SignalingRelay> relay_;
  std::unique_ptr<NatsTestClient> bus_;
  std::string username_;
  std::string password_;
  std::string password_core_;
  std::vector<unsigned char> key_;
  std::uint16_t https_port_ = 0;
  ChildProcess program_;
  std::atomic<int> curl_count_ = 0;  // curl() runs on several threads at once
  bool stopped_ = false;
};

// True inside a namespace made by scripts/in-netns: only "lo" and "kvo0".
bool inside_test_namespace();

// Base64 of a random 16-byte IV followed by the AES-256-CBC (PKCS#7)
// ciphertext of `plain` under `key` (32 bytes).
std::string encrypt_password(const std::string& plain, const std::vector<unsigned char>& key);

}  // namespace kvo_testing
