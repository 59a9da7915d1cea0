#pragma once

// A secure WebSocket signaling server for tests, on 127.0.0.1 at an ephemeral
// port, running on a thread of its own. It records every frame and every
// upgrade request, sends scripted frames, can refuse the upgrade (401 on a
// wrong Authorization header, 503 on request), close or drop a socket, and
// calls a hook for every received frame (to relay a simulated camera).
//
// Every method may be called from any thread; the hook runs on the server's
// thread and may call the send methods.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kvo_testing/test_pki.hpp"

namespace kvo_testing {

struct ReceivedFrame {
  std::size_t connection = 0;  // 1 for the first accepted WebSocket, then 2, ...
  bool text = true;
  std::string payload;
};

struct UpgradeRequest {
  std::string target;
  std::string host;                          // the Host header
  std::optional<std::string> authorization;  // the Authorization header
  // The client's signature-algorithms extension as TLS code points, in its order.
  std::vector<std::uint16_t> client_signature_schemes;
  bool accepted = false;
};

class TestSignalingServer {
 public:
  using FrameHook = std::function<void(const ReceivedFrame&)>;

  explicit TestSignalingServer(const IssuedCertificate& certificate);
  ~TestSignalingServer();
  TestSignalingServer(const TestSignalingServer&) = delete;
  TestSignalingServer& operator=(const TestSignalingServer&) = delete;

  std::uint16_t port() const;
  std::string address() const;  // "127.0.0.1:<port>"

  // "Basic " + Base64(user ":" password).
  static std::string basic_authorization(const std::string& user, const std::string& password);

  // Upgrades whose Authorization header is not exactly `value` are answered 401.
  void require_authorization(std::optional<std::string> value);
  // While true, every upgrade is answered 503.
  void refuse_handshakes(bool refuse);
  void on_frame(FrameHook hook);

  std::vector<ReceivedFrame> frames() const;
  std::vector<ReceivedFrame> frames_of(std::size_t connection) const;
  std::vector<UpgradeRequest> upgrade_requests() const;
  std::size_t connection_count() const;

  // Waits (bounded) until at least `n` frames / accepted WebSockets / upgrade
  // requests have been seen; false on time-out.
  bool wait_for_frames(std::size_t n, std::chrono::milliseconds timeout) const;
  bool wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) const;
  bool wait_for_upgrade_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  // Waits until the given WebSocket has ended (either side).
  bool wait_for_end(std::size_t connection, std::chrono::milliseconds timeout) const;

  // Queued in order on the given WebSocket (default: the latest one).
  void send_text(std::string text, std::optional<std::size_t> connection = std::nullopt);
  void send_binary(std::string bytes, std::optional<std::size_t> connection = std::nullopt);
  void send_ping(std::string payload, std::optional<std::size_t> connection = std::nullopt);
  // Closing handshake with code 1000.
  void close(std::optional<std::size_t> connection = std::nullopt);
  // The TCP socket is closed at once, without a closing handshake.
  void drop(std::optional<std::size_t> connection = std::nullopt);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kvo_testing
