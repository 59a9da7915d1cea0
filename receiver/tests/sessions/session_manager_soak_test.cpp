// Long runs of clients that go away: hundreds of abandoned requests and a
// hundred departures at random moments, eight at a time, end with empty
// registries and the process's descriptors and threads back where they
// started; and clients that leave exactly as ICE connects never leave a
// pipeline playing behind (GStreamer would complain when disposing it).
//
// KVO_SOAK_DEPARTURES sets the number of departures with cameras (default 100).
#include "corvane/sessions/session_manager.hpp"

#include <glib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/logging/logging.hpp"
#include "kvo_testing/child_process.hpp"
#include "kvo_testing/temp_dir.hpp"
#include "session_manager_client.hpp"
#include "session_manager_relay.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using kvo_testing::CameraOptions;

constexpr unsigned parallel_clients = 8;

std::size_t entries_in(const char* directory) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++n;
  return n;
}
std::size_t open_descriptors() { return entries_in("/proc/self/fd"); }
std::size_t threads() { return entries_in("/proc/self/task"); }

// The protocol of each socket by inode, from the namespace's socket tables.
std::map<std::string, std::string> socket_protocols() {
  std::map<std::string, std::string> protocols;
  for (const char* protocol : {"udp", "udp6", "tcp", "tcp6", "raw", "raw6", "unix", "netlink"}) {
    std::ifstream table(std::string("/proc/self/net/") + protocol);
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::vector<std::string> field{std::istream_iterator<std::string>(fields), {}};
      // The inode is the tenth field of the inet and netlink tables and the seventh of unix.
      const std::size_t at = std::string_view(protocol) == "unix" ? 6 : 9;
      if (field.size() > at) protocols[field[at]] = protocol;
    }
  }
  return protocols;
}

// " <name> x<count>;" for each name, in order.
std::string tally(const std::map<std::string, int>& counts) {
  std::string out;
  for (const auto& [name, n] : counts) out += " " + name + " x" + std::to_string(n) + ";";
  return out;
}

// What the open descriptors are, counted by kind ("socket udp",
// "anon_inode:[eventfd]", a path), so that a leak shows what it holds.
std::string descriptor_kinds() {
  const auto protocols = socket_protocols();
  std::map<std::string, int> kinds;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec) continue;
    if (target.starts_with("socket:[")) {
      const auto inode = target.substr(8, target.size() - 9);
      const auto it = protocols.find(inode);
      target = "socket " + (it == protocols.end() ? std::string("?") : it->second);
    } else if (target.starts_with("/proc/")) {
      target = "/proc/...";  // the listing's own
    }
    ++kinds[target];
  }
  return tally(kinds);
}

// The process's threads counted by name ("queue0:src", "pool-3"), so that a
// thread left behind shows whose it is.
std::string thread_names() {
  std::map<std::string, int> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++names[name];
  }
  return tally(names);
}

// Every thread's stack, from gdb: a thread left behind, or a stop that never
// returns, shows where it waits.
std::string thread_stacks() {
  // Yama's ptrace scope would keep a child from attaching to its parent.
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  // Into a file, not a pipe: the reading thread stops with the others while gdb writes.
  const kvo_testing::TempDir dir("kvo-soak-stacks");
  const auto file = dir / "stacks.txt";
  kvo_testing::ChildOptions gdb;
  // Bounded by timeout(1), a process of its own: while gdb is attached every
  // thread here stands still, the one waiting for it and the hang guard's too.
  gdb.argv = {"/usr/bin/timeout", "-k", "5", "120", "/usr/bin/gdb", "-nx", "-batch", "-p", std::to_string(getpid())};
  gdb.argv.insert(gdb.argv.end(), {"-iex", "set debuginfod enabled off", "-ex", "thread apply all bt 40"});
  gdb.in = kvo_testing::Redirect::null();
  gdb.out = kvo_testing::Redirect::append_to(file);
  gdb.err = kvo_testing::Redirect::append_to(file);
  try {
    auto child = kvo_testing::ChildProcess::start(gdb);
    if (!child.wait_for(std::chrono::seconds(150))) return "(gdb did not end)";
  } catch (const std::exception& e) {
    return std::string("(gdb did not start: ") + e.what() + ")";
  }
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Ends a run that hangs with every thread's stack, long before CTest's time-out
// would end it with nothing to go on (a stop that never returns holds its I/O
// worker, and the runtime's end then waits for it).
class HangGuard {
 public:
  explicit HangGuard(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(mutex_);
          if (ended_.wait_for(lock, limit, [&] { return done_; })) return;
          std::fprintf(stderr, "Still running after %llds; the threads' stacks:\n%s\n",
                       static_cast<long long>(limit.count()), thread_stacks().c_str());
          std::abort();
        }) {}
  ~HangGuard() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ended_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread thread_;
};

// The count once it has not changed for a second (threads of ended
// sessions take a moment to go).
std::size_t settled(std::size_t (*count)()) {
  std::size_t last = count();
  auto stable_since = std::chrono::steady_clock::now();
  const auto deadline = stable_since + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    const std::size_t now = count();
    if (now != last) {
      last = now;
      stable_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - stable_since >= 1s) {
      break;
    }
  }
  return last;
}

// GStreamer's criticals, the dispose of a pipeline that is not in NULL among them.
class GstCriticals {
 public:
  GstCriticals() {
    handler_ = g_log_set_handler("GStreamer", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL),
                                 &GstCriticals::handle, this);
  }
  ~GstCriticals() { g_log_remove_handler("GStreamer", handler_); }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  static void handle(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
    auto* self = static_cast<GstCriticals*>(data);
    {
      std::lock_guard lock(self->mutex_);
      self->messages_.emplace_back(message ? message : "");
    }
    g_log_default_handler(domain, level, message, nullptr);
  }

  guint handler_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

class SessionSoakTest : public ::testing::Test {
 protected:
  // Runs `client(index)` for indices 0..n-1, `parallel_clients` at a time.
  static void run_clients(unsigned n, const std::function<void(unsigned)>& client) {
    std::atomic<unsigned> next{0};
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < parallel_clients; ++w)
      workers.emplace_back([&] {
        for (unsigned i = next++; i < n; i = next++) client(i);
      });
    for (auto& worker : workers) worker.join();
  }

  // A client of a real camera that leaves once `leave_now` says so.
  void camera_session(const std::string& session_id, const CameraOptions& camera, bool late_answer_response,
                      const std::function<bool(const std::string&, const TestClient&)>& leave_now,
                      std::chrono::milliseconds patience) {
    auto request = manager->request_session("camera-" + session_id, std::nullopt);
    ASSERT_TRUE(request);
    const std::string correlation_id = request->correlation_id();
    TestClient client(runtime.executor(), std::move(*request));
    relay.start_session_for(correlation_id, session_id, camera, late_answer_response);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!leave_now(session_id, client) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    relay.client_leaving(session_id);
    client.leave();
    relay.stop_camera(session_id);
  }

  // First in, last out: the guard also covers the teardown.
  HangGuard hang_guard{std::chrono::seconds(480)};
  kvo_testing::TestRuntime runtime{4};
  RelayedManager relayed{runtime.executor(), short_playback_settings()};
  std::shared_ptr<SessionManager>& manager = relayed.manager;
  ScriptedRelay& relay = relayed.relay;
};

TEST_F(SessionSoakTest, ClientsLeavingAtRandomLeaveNothingBehind) {
  // One whole session first: GStreamer's and GLib's process-wide threads exist from here on.
  camera_session(
      "warm-up", {CameraOptions::Audio::Aac, true}, false,
      [](const std::string&, const TestClient& client) { return client.bytes() > 0; }, 60s);
  ASSERT_TRUE(wait_until([&] { return registries_empty(*manager); }, 30s));
  const std::size_t descriptors_before = settled(open_descriptors);
  const std::string kinds_before = descriptor_kinds();
  const std::size_t threads_before = settled(threads);
  const std::string names_before = thread_names();

  // Abandoned requests, no camera: the client leaves before the answer,
  // right after it, or while it is being handled.
  run_clients(400, [&](unsigned i) {
    std::minstd_rand random(i);
    auto request = manager->request_session("camera", std::nullopt);
    ASSERT_TRUE(request);
    const std::string correlation_id = request->correlation_id();
    const std::string session_id = "abandoned-" + std::to_string(i);
    auto client = std::make_unique<TestClient>(runtime.executor(), std::move(*request));
    switch (random() % 3) {
      case 0:
        client.reset();
        (void)relay.feed(init_session_answer(correlation_id, session_id));
        break;
      case 1:
        (void)relay.feed(init_session_answer(correlation_id, session_id));
        client.reset();
        break;
      default: {
        std::thread leaving([&] { client.reset(); });
        (void)relay.feed(init_session_answer(correlation_id, session_id));
        leaving.join();
        break;
      }
    }
    (void)relay.feed(sdp_offer_text(session_id, static_sdp_offer()));
  });
  EXPECT_TRUE(registries_empty(*manager));

  // Departures at random moments: before the offer, while ICE connects, while streaming.
  const char* configured = std::getenv("KVO_SOAK_DEPARTURES");
  const unsigned departures = configured ? static_cast<unsigned>(std::max(1, std::atoi(configured))) : 100;
  run_clients(departures, [&](unsigned i) {
    std::minstd_rand random(1000 + i);
    const CameraOptions camera{i % 2 ? CameraOptions::Audio::Aac : CameraOptions::Audio::None, i % 3 == 0};
    const auto leave_after = std::chrono::milliseconds(random() % 3000);
    const auto start = std::chrono::steady_clock::now();
    camera_session(
        "departure-" + std::to_string(i), camera, false,
        [&](const std::string&, const TestClient&) { return std::chrono::steady_clock::now() - start >= leave_after; },
        leave_after);
  });

  EXPECT_TRUE(wait_until([&] { return registries_empty(*manager); }, 30s));
  // A session that is never freed keeps its pipeline's threads and sockets.
  // Pool threads of ended sessions go after their idle time.
  const bool descriptors_back = wait_until([&] { return open_descriptors() <= descriptors_before; }, 60s);
  EXPECT_TRUE(descriptors_back) << open_descriptors() << " descriptors open:" << descriptor_kinds() << " "
                                << descriptors_before << " before:" << kinds_before;
  const bool threads_back = wait_until([&] { return threads() <= threads_before; }, 60s);
  EXPECT_TRUE(threads_back) << threads() << " threads:" << thread_names() << " " << threads_before
                            << " before:" << names_before;
  if (!descriptors_back || !threads_back) ADD_FAILURE() << "the threads' stacks:\n" << thread_stacks();
}

TEST_F(SessionSoakTest, ClientsLeavingExactlyAsIceConnectsNeverLeaveAPipelinePlaying) {
  log::Capture capture;
  GstCriticals criticals;
  // The answer's response comes only once ICE is connected, so the state
  // read right after it races the client's departure too.
  constexpr unsigned sessions = 32;
  std::atomic<unsigned> left_as_connected{0};
  run_clients(sessions, [&](unsigned i) {
    camera_session(
        "connecting-" + std::to_string(i), {CameraOptions::Audio::None, i % 2 == 0}, i % 4 < 2,
        [&](const std::string& session_id, const TestClient&) {
          if (!relay.camera_connected(session_id)) return false;
          ++left_as_connected;
          return true;
        },
        30s);
  });
  // A client that ran out of patience instead tested nothing here.
  EXPECT_EQ(left_as_connected.load(), sessions);
  EXPECT_TRUE(wait_until([&] { return registries_empty(*manager); }, 30s));
  EXPECT_TRUE(wait_until(
      [&] {
        return capture.find("> - Launch GStreamer pipeline").size() == capture.find("> - drop StreamingSession").size();
      },
      60s))
      << "every session built was freed";
  for (const auto& message : criticals.messages())
    EXPECT_EQ(message.find("Trying to dispose element"), std::string::npos) << message;
}

}  // namespace
}  // namespace corvane
