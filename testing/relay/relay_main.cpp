// kvo-test-signaling-relay: the relaying test signaling server as a process
// of its own, for scripts. Prints "listening on 127.0.0.1:<port>" once it
// accepts connections and runs until SIGTERM or SIGINT.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "kvo_testing/signaling_relay.hpp"

namespace {

// A self-pipe: the signal handler writes one byte to the write end, and main blocks reading the
// read end.
int wake_pipe[2] = {-1, -1};

// Only write is called here, which may be used inside a signal handler. A failed write is ignored.
extern "C" void on_signal(int) {
  const char byte = 1;
  [[maybe_unused]] auto n = write(wake_pipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Test signaling server that relays simulated cameras"};
  std::string cert, key, audio = "aac";
  std::optional<std::string> username, password;
  std::vector<std::string> targets;
  bool data_channel = false;
  app.add_option("--cert", cert, "PEM certificate of the server")->required()->check(CLI::ExistingFile);
  app.add_option("--key", key, "PEM private key of the server")->required()->check(CLI::ExistingFile);
  app.add_option("--username", username, "user name the client must present (with --password)");
  app.add_option("--password", password, "password the client must present (with --username)");
  app.add_option("--target", targets, "target id that has a camera (repeatable; default camera-1)");
  app.add_option("--audio", audio, "audio of the cameras")->check(CLI::IsMember({"none", "aac", "opus"}));
  app.add_flag("--data-channel", data_channel, "cameras open a data channel before the offer");
  CLI11_PARSE(app, argc, argv);

  kvo_testing::RelayOptions options;
  // Without any --target the RelayOptions default list stays.
  if (!targets.empty()) options.targets = targets;
  // CLI::IsMember has already limited audio to none, aac or opus, so the last branch means none.
  options.camera.audio = audio == "aac"    ? kvo_testing::CameraOptions::Audio::Aac
                         : audio == "opus" ? kvo_testing::CameraOptions::Audio::Opus
                                           : kvo_testing::CameraOptions::Audio::None;
  options.camera.data_channel = data_channel;
  // The relay enforces Basic authorization only when both options are given.
  options.username = username;
  options.password = password;

  // O_CLOEXEC keeps the pipe ends from surviving an exec.
  if (pipe2(wake_pipe, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // Ignored so that a write to a closed socket returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  try {
    // The relay lives only in this scope. Leaving it, after a signal or an exception, runs its
    // destructor, which stops the cameras and the server.
    kvo_testing::SignalingRelay relay({cert, key}, options);
    std::cout << "listening on " << relay.address() << std::endl;
    char byte;
    // A read interrupted by the signal is retried, and the byte the handler wrote then ends the
    // wait. Any other error or end of file also ends it.
    while (read(wake_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
  } catch (const std::exception& e) {
    std::cerr << "kvo-test-signaling-relay: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
