// The end of a run while sessions play: a panic (raised on SIGUSR1 in the
// test build kvo-corvane-panic-on-signal, the way a failing GStreamer or bus
// thread raises one) ends the run; every playing session is stopped, each
// client's body ends, each camera sees its session end, and the process is
// gone within seconds with the failure status.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvo_testing/e2e_rig.hpp"
#include "kvo_testing/wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kFailedRunStatus = 101;
constexpr int kCurlTimedOut = 28;

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

std::uintmax_t size_of(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  return ec ? 0 : size;
}

struct Client {
  kvo_testing::CurlRequest request;
  kvo_testing::CurlResult result;
  Clock::time_point ended;
  std::thread thread;
};

TEST(EndOfRunTest, APanicEndsEveryPlayingSessionAndTheProcess) {
  kvo_testing::EndToEndOptions options;
  options.program = KVO_CORVANE_PANIC_ON_SIGNAL_EXE;
  options.targets = {"camera-1", "camera-2"};
  kvo_testing::EndToEndRig rig(options);

  // One client over HTTP/1.1, one over HTTP/2; neither leaves on its own
  // before the bound.
  std::vector<Client> clients(2);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    auto& client = clients[i];
    client.request.target = rig.stream_target(options.targets[i]);
    client.request.max_time = 120s;
    client.request.output = rig.dir() / ("client-" + std::to_string(i) + ".body");
    if (i == 1) client.request.extra_args = {"--http2-prior-knowledge"};
  }
  for (auto& client : clients)
    client.thread = std::thread([&rig, &client] {
      client.result = rig.curl(client.request);
      client.ended = Clock::now();
    });
  // On a failed assertion: the program's end ends the clients too.
  struct Joiner {
    kvo_testing::EndToEndRig& rig;
    std::vector<Client>& clients;
    ~Joiner() {
      rig.stop();
      for (auto& client : clients)
        if (client.thread.joinable()) client.thread.join();
    }
  } joiner{rig, clients};

  // Playing: media flows into both bodies. Generous: a sanitizer build slows
  // the cameras and the program several times.
  const bool playing = kvo_testing::wait_until(
      [&] {
        for (const auto& client : clients)
          if (size_of(client.request.output) < 32 * 1024) return false;
        return true;
      },
      60s);
  ASSERT_TRUE(playing) << "the sessions did not play\n" << rig.log_tail();
  ASSERT_EQ(rig.relay().running_cameras(), 2u);
  ASSERT_EQ(occurrences(rig.log_text(), "Stop GStreamer pipeline"), 0u) << rig.log_tail();

  const auto panicked = Clock::now();
  ASSERT_EQ(::kill(rig.program_pid(), SIGUSR1), 0);
  const auto status = rig.wait_for_program_exit(15s);
  const auto exited = Clock::now();
  ASSERT_TRUE(status) << "the program still runs 15 s after the end of its run\n" << rig.log_tail();
  std::printf("the program ended %lld ms after the panic\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(exited - panicked).count()));
  EXPECT_TRUE(status->exited()) << "ended by signal " << status->signal() << "\n" << rig.log_tail();
  EXPECT_EQ(status->code(), kFailedRunStatus);

  const std::string log = rig.log_text();
  EXPECT_NE(log.find("panic raised on SIGUSR1"), std::string::npos) << rig.log_tail();
  EXPECT_NE(log.find("End of execution"), std::string::npos) << rig.log_tail();

  for (auto& client : clients) {
    client.thread.join();
    EXPECT_EQ(client.result.http_code, 200) << client.result.describe();
    EXPECT_NE(client.result.exit_code, kCurlTimedOut) << "the body did not end\n" << client.result.describe();
    EXPECT_LT(client.ended - exited, 10s) << client.result.describe();
  }

  EXPECT_TRUE(rig.relay().wait_for_no_running_cameras(20s));
  for (const auto& session : rig.relay().sessions()) {
    EXPECT_FALSE(session.camera_running) << session.target_id;
    EXPECT_TRUE(session.answer_received) << session.target_id;
  }
}

}  // namespace
