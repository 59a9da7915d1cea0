#pragma once

// A TCP proxy for tests on 127.0.0.1 at an ephemeral port, in front of a
// server on 127.0.0.1: every accepted connection gets its own upstream
// connection, and bytes are passed on both ways. On command it stops
// passing bytes in both directions (or towards the server only) without
// closing anything, as a network path that goes silent does; what was sent
// meanwhile waits in the socket buffers and goes on once it forwards again.
// Runs on a thread of its own; every method may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kvo_testing {

class StallingProxy {
 public:
  explicit StallingProxy(std::uint16_t upstream_port);
  ~StallingProxy();
  StallingProxy(const StallingProxy&) = delete;
  StallingProxy& operator=(const StallingProxy&) = delete;

  std::uint16_t port() const;
  std::string address() const;  // "127.0.0.1:<port>"

  // Stops forwarding; sockets stay open and new connections are accepted
  // (and connected upstream) but carry nothing.
  void stall();
  // Stops only the client's bytes to the server: a path dead one way.
  void stall_to_server();
  // Both ways again.
  void forward();

  std::size_t connection_count() const;  // accepted so far

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kvo_testing
