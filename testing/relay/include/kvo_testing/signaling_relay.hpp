#pragma once

// A signaling server for end-to-end runs that relays simulated cameras: a
// TestSignalingServer whose frame hook answers the program's "initSession"
// requests, starts one kvo-test-camera process per session and carries the
// offer, the answer and the ICE candidates between the camera and the
// program.
//
// For a known target the program gets an "initSession" answer (access token,
// STUN and TURN settings, its request data echoed with a new session id), then
// the camera's offer as a setSdpOffer request and the camera's candidates as
// addIceCandidate requests. The program's setSdpAnswer request goes to the
// camera and is acknowledged with a setSdpAnswer response; its
// addIceCandidate requests go to the camera. An unknown target gets an
// "error" envelope.
//
// A camera stops when the program's WebSocket ends, when its ICE state becomes
// failed or closed, or when the relay is destroyed. Run everything inside
// scripts/in-netns.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kvo_testing/camera.hpp"
#include "kvo_testing/test_pki.hpp"
#include "kvo_testing/test_signaling_server.hpp"

namespace kvo_testing {

struct RelayOptions {
  // Target ids that have a camera; any other target gets an "error" envelope.
  std::vector<std::string> targets{"camera-1"};
  CameraOptions camera{CameraOptions::Audio::Aac, true};
  // When both are set, an upgrade without exactly these Basic credentials is
  // answered 401.
  std::optional<std::string> username;
  std::optional<std::string> password;
  // Handed out in every "initSession" answer. Empty: a random value of the
  // relay's own (read it back through options()).
  std::string access_token;
  std::string turn_username;
  std::string turn_password;
  std::string stun_url = "stun://127.0.0.1:3478";
  std::string turn_url = "turn://127.0.0.1:3478?transport=udp";
};

// One session that the relay started for an "initSession" request.
struct RelayedSession {
  std::size_t connection = 0;  // the program's WebSocket (TestSignalingServer numbering)
  std::string target_id;
  std::string session_id;            // the one the relay gave out
  std::string init_session_request;  // the program's envelope, as received
  bool offer_sent = false;
  bool answer_received = false;  // the program's setSdpAnswer request
  std::size_t candidates_from_program = 0;
  std::size_t candidates_from_camera = 0;
  std::vector<std::string> camera_ice_states;
  pid_t camera_pid = -1;
  bool camera_running = false;
};

class SignalingRelay {
 public:
  // Starts listening on 127.0.0.1 at an ephemeral port.
  explicit SignalingRelay(const IssuedCertificate& certificate, RelayOptions options = {});
  // Stops every camera, then the server.
  ~SignalingRelay();
  SignalingRelay(const SignalingRelay&) = delete;
  SignalingRelay& operator=(const SignalingRelay&) = delete;

  std::uint16_t port() const;
  std::string address() const;  // "127.0.0.1:<port>"
  // The options in force, with the random secrets filled in.
  const RelayOptions& options() const;
  TestSignalingServer& server();
  const TestSignalingServer& server() const;

  // Every session started so far, in order, with its current state.
  std::vector<RelayedSession> sessions() const;
  // Number of "error" envelopes sent for unknown targets.
  std::size_t refused_requests() const;
  std::size_t running_cameras() const;

  bool wait_for_sessions(std::size_t n, std::chrono::milliseconds timeout) const;
  bool wait_for_answers(std::size_t n, std::chrono::milliseconds timeout) const;
  bool wait_for_no_running_cameras(std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kvo_testing
