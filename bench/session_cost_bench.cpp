// What a session costs the program against the bare pipeline: the same
// simulated cameras feed, in turn, session_cost_bare (the receiver's pipeline
// with the offer answered directly, samples pulled and dropped) and the
// program (through the relaying test signaling server, with an HTTPS client
// of ours reading and dropping each body). Runs are interleaved, round after
// round, at each size; only the receiver process is measured.
//
// Each size runs with cameras of two kinds, each variant fed by the same kind
// in turn: "data" cameras open a data channel and send video at the
// encoder's default 2048 kbit/s, "plain" ones have no data channel and send
// 800 kbit/s. The plain floor is the stricter one: less of the bare
// pipeline's own work hides what the program adds.
//
//   session_cost_bench [--quick] [--rounds N] [--sizes 1,8,32] [--cameras data,plain]
//                      [--warmup S] [--window S] [--program LABEL=PATH]...
//
// Per size and variant: CPU seconds per stream-minute over the steady window
// (utime+stime of the receiver process from /proc/<pid>/stat), peak RSS
// (VmHWM) and its growth per session over the idle process, threads, the time
// to the first Matroska byte (bare: from the camera's start to the first
// sample; program: from the request to the first body byte, which includes
// the camera's start), the body bytes per second and the context switches per
// second of each session (both as checks that the variants do the same work
// and where it goes), and program/bare ratios. Several --program options
// compare builds side by side in the same run. Run it inside scripts/in-netns,
// as root, ideally pinned: taskset -c 0-3 scripts/in-netns build/bench/session_cost_bench

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "kvo_testing/child_process.hpp"
#include "kvo_testing/e2e_rig.hpp"

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using Clock = std::chrono::steady_clock;

struct Size {
  std::size_t sessions;
  int width, height, fps;
};

struct Cameras {
  std::string name;
  bool data_channel;
  int bitrate_kbit;  // 0: the encoder's default
};

const std::vector<Cameras> camera_kinds{{"data", true, 0}, {"plain", false, 800}};

struct Variant {
  std::string label;
  std::string program;  // empty: the bare receiver
};

struct Settings {
  std::vector<std::size_t> sizes{1, 8, 32};
  std::vector<Cameras> cameras = camera_kinds;
  int rounds = 2;
  double warmup = 10;
  double window = 30;
  std::vector<Variant> variants;
};

struct Run {
  double cpu_per_stream_minute = 0;
  double own_per_stream_minute = 0;
  double idle_rss_mib = 0;
  double peak_rss_mib = 0;
  double growth_mib = 0;
  double threads = 0;
  double first_median_ms = 0;
  double first_max_ms = 0;
  double mib_per_s_per_session = 0;
  double switches_per_s_per_session = 0;
};

Size size_for(std::size_t sessions) {
  // Many sessions at a lower rate, so that the cameras leave CPU for the receivers.
  if (sessions >= 32) return {sessions, 320, 240, 15};
  return {sessions, 640, 480, 30};
}

// ---- /proc ----

// utime+stime of a /proc stat text (fields 14 and 15, counted from the
// first after the name), in seconds; with the name, which may hold spaces.
struct StatCpu {
  std::string name;
  double seconds = 0;
};
std::optional<StatCpu> stat_cpu(const std::filesystem::path& stat) {
  std::ifstream in(stat);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
  if (f.size() <= 12) return std::nullopt;
  const double ticks = std::stod(f[11]) + std::stod(f[12]);
  return StatCpu{text.substr(open + 1, close - open - 1), ticks / static_cast<double>(sysconf(_SC_CLK_TCK))};
}

double cpu_seconds(pid_t pid) {
  const auto cpu = stat_cpu("/proc/" + std::to_string(pid) + "/stat");
  if (!cpu) throw std::runtime_error("cannot read /proc/<pid>/stat");
  return cpu->seconds;
}

// CPU seconds so far of the threads that carry the process's own name: its
// own threads (the program's workers and pull loops, the bare receiver's pull
// threads), not GStreamer's, which name theirs. A thread that ended is not
// counted: only steady windows are measured.
double own_thread_cpu_seconds(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::string name;
  std::getline(std::ifstream(base + "/comm"), name);
  double seconds = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(base + "/task", ec)) {
    const auto cpu = stat_cpu(task.path() / "stat");
    if (cpu && cpu->name == name) seconds += cpu->seconds;
  }
  return seconds;
}

// A "Name: value" line of /proc/<pid>/status, as a number (kB for sizes).
double status_value(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stod(line.substr(name.size() + 1));
  }
  throw std::runtime_error("no " + name + " in /proc/<pid>/status");
}

// Context switches of every thread of the process so far.
double context_switches(pid_t pid) {
  double total = 0;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::stod(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void sleep_for(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// The steady window: CPU and traffic between two points `window` apart.
template <class Bytes>
void measure_window(pid_t pid, std::size_t sessions, double window, Bytes bytes, Run& run) {
  const double cpu0 = cpu_seconds(pid);
  const double own0 = own_thread_cpu_seconds(pid);
  const double switches0 = context_switches(pid);
  const double bytes0 = bytes();
  const auto t0 = Clock::now();
  sleep_for(window / 2);
  run.threads = status_value(pid, "Threads");
  sleep_for(window / 2);
  const double cpu1 = cpu_seconds(pid);
  const double own1 = own_thread_cpu_seconds(pid);
  const double switches1 = context_switches(pid);
  const double bytes1 = bytes();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  run.cpu_per_stream_minute = (cpu1 - cpu0) / (static_cast<double>(sessions) * seconds / 60);
  run.own_per_stream_minute = (own1 - own0) / (static_cast<double>(sessions) * seconds / 60);
  run.switches_per_s_per_session = (switches1 - switches0) / seconds / static_cast<double>(sessions);
  run.mib_per_s_per_session = (bytes1 - bytes0) / seconds / static_cast<double>(sessions) / (1024 * 1024);
  run.peak_rss_mib = status_value(pid, "VmHWM") / 1024;
  run.growth_mib = (run.peak_rss_mib - run.idle_rss_mib) / static_cast<double>(sessions);
}

// ---- the bare receiver ----

class BareProcess {
 public:
  BareProcess(const Size& size, const Cameras& cameras) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    kvo_testing::ChildOptions options;
    options.argv = {KVO_BENCH_BARE_PATH,        "--sessions", std::to_string(size.sessions), "--width",
                    std::to_string(size.width), "--height",   std::to_string(size.height),   "--fps",
                    std::to_string(size.fps)};
    if (!cameras.data_channel) options.argv.emplace_back("--no-data-channel");
    if (cameras.bitrate_kbit > 0) {
      options.argv.emplace_back("--bitrate");
      options.argv.push_back(std::to_string(cameras.bitrate_kbit));
    }
    options.in = kvo_testing::Redirect::descriptor(in[0]);
    options.out = kvo_testing::Redirect::descriptor(out[1]);
    process_ = kvo_testing::ChildProcess::start(options);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }

  ~BareProcess() {
    if (to_ >= 0) {
      send("stop");
      close(to_);
    }
    process_.wait_for(std::chrono::seconds(10));
    process_.kill();
    close(from_);
  }

  pid_t pid() const { return process_.pid(); }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    if (write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("bare receiver gone");
  }

  // The next line, or std::nullopt after `timeout`.
  std::optional<std::string> line(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string out = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[4096];
      const ssize_t n = read(from_, buffer, sizeof buffer);
      if (n <= 0) throw std::runtime_error("bare receiver ended");
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  kvo_testing::ChildProcess process_;
  int to_ = -1;
  int from_ = -1;
  std::string pending_;
};

Run run_bare(const Size& size, const Cameras& cameras, const Settings& settings) {
  BareProcess bare(size, cameras);
  Run run;
  if (bare.line(std::chrono::seconds(30)) != "idle") throw std::runtime_error("bare receiver did not start");
  run.idle_rss_mib = status_value(bare.pid(), "VmRSS") / 1024;
  bare.send("start");
  std::vector<double> first;
  while (first.size() < size.sessions) {
    auto line = bare.line(std::chrono::seconds(90));
    if (!line) throw std::runtime_error("bare: no first sample from every session");
    if (line->rfind("failed", 0) == 0) throw std::runtime_error("bare: " + *line);
    if (line->rfind("first ", 0) == 0) first.push_back(std::stod(line->substr(line->rfind(' ') + 1)));
  }
  run.first_median_ms = median(first);
  run.first_max_ms = *std::max_element(first.begin(), first.end());
  sleep_for(settings.warmup);
  auto bytes = [&] {
    bare.send("stats");
    for (;;) {
      auto line = bare.line(std::chrono::seconds(10));
      if (!line) throw std::runtime_error("bare: no stats");
      if (line->rfind("stats ", 0) == 0) return std::stod(line->substr(line->rfind(' ') + 1));
    }
  };
  measure_window(bare.pid(), size.sessions, settings.window, bytes, run);
  return run;
}

// ---- the program ----

// HTTPS clients on one thread of their own: each sends one GET and then
// reads and drops the body.
class BodyReaders {
 public:
  BodyReaders(const kvo_testing::IssuedCertificate& certificate, std::uint16_t port, std::vector<std::string> targets)
      : tls_(ssl::context::tls_client), first_(targets.size()) {
    tls_.use_certificate_chain_file(certificate.cert.string());
    tls_.use_private_key_file(certificate.key.string(), ssl::context::pem);
    tls_.set_verify_mode(ssl::verify_none);
    const net::ip::tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
    for (std::size_t i = 0; i < targets.size(); ++i)
      net::co_spawn(io_, read_body(endpoint, targets[i], i), net::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  ~BodyReaders() {
    io_.stop();
    thread_.join();
  }

  double bytes() const { return static_cast<double>(bytes_.load()); }
  std::size_t answered() const { return answered_.load(); }
  std::size_t failed() const { return failed_.load(); }
  std::vector<double> first_ms() const {
    std::vector<double> out;
    for (const auto& f : first_) out.push_back(f.load());
    return out;
  }

 private:
  net::awaitable<void> read_body(net::ip::tcp::endpoint endpoint, std::string target, std::size_t index) {
    constexpr auto tuple = net::as_tuple(net::use_awaitable);
    ssl::stream<net::ip::tcp::socket> stream(io_, tls_);
    auto [connected] = co_await stream.next_layer().async_connect(endpoint, tuple);
    boost::system::error_code shaken = connected;
    if (!shaken) std::tie(shaken) = co_await stream.async_handshake(ssl::stream_base::client, tuple);
    if (shaken) {
      ++failed_;
      co_return;
    }
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const auto sent = Clock::now();
    auto [written, n] = co_await net::async_write(stream, net::buffer(request), tuple);
    if (written) {
      ++failed_;
      co_return;
    }
    std::vector<char> buffer(64 * 1024);
    std::string head;
    bool in_body = false;
    for (;;) {
      auto [ec, got] = co_await stream.async_read_some(net::buffer(buffer), tuple);
      if (ec) break;
      bytes_ += got;
      std::size_t body_bytes = got;
      if (!in_body) {
        head.append(buffer.data(), got);
        const auto end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        if (head.rfind("HTTP/1.1 200", 0) != 0) {
          ++failed_;
          co_return;
        }
        in_body = true;
        body_bytes = head.size() - (end + 4);
        head.clear();
      }
      if (body_bytes > 0 && first_[index].load() == 0) {
        first_[index] = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        ++answered_;
      }
    }
    if (first_[index].load() == 0) ++failed_;
  }

  net::io_context io_;
  ssl::context tls_;
  std::vector<std::atomic<double>> first_;
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::size_t> answered_{0};
  std::atomic<std::size_t> failed_{0};
  std::thread thread_;
};

Run run_program(const std::string& program, const Size& size, const Cameras& cameras, const Settings& settings) {
  kvo_testing::EndToEndOptions options;
  options.program = program;
  options.targets.clear();
  for (std::size_t i = 1; i <= size.sessions; ++i) options.targets.push_back("camera-" + std::to_string(i));
  options.camera.width = size.width;
  options.camera.height = size.height;
  options.camera.fps = size.fps;
  options.camera.data_channel = cameras.data_channel;
  options.camera.bitrate_kbit = cameras.bitrate_kbit;
  options.log_filter = "info";
  kvo_testing::EndToEndRig rig(options);
  const pid_t pid = rig.program_pid();
  Run run;
  run.idle_rss_mib = status_value(pid, "VmRSS") / 1024;

  std::vector<std::string> targets;
  for (const auto& t : options.targets) targets.push_back(rig.stream_target(t));
  BodyReaders readers(rig.client_certificate(), rig.https_port(), targets);
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  while (readers.answered() < size.sessions) {
    if (readers.failed() > 0) throw std::runtime_error("program: a request failed\n" + rig.log_tail(20));
    if (Clock::now() > deadline)
      throw std::runtime_error("program: no first byte from every session\n" + rig.log_tail(20));
    sleep_for(0.05);
  }
  const auto first = readers.first_ms();
  run.first_median_ms = median(first);
  run.first_max_ms = *std::max_element(first.begin(), first.end());
  sleep_for(settings.warmup);
  measure_window(
      pid, size.sessions, settings.window, [&] { return readers.bytes(); }, run);
  if (readers.failed() > 0) throw std::runtime_error("program: a body ended early\n" + rig.log_tail(20));
  return run;
}

// ---- report ----

std::string fmt_round(double value) {
  char text[32];
  std::snprintf(text, sizeof text, " %.3f", value);
  return text;
}

double mean(const std::vector<Run>& runs, double Run::*field) {
  double sum = 0;
  for (const auto& r : runs) sum += r.*field;
  return runs.empty() ? 0 : sum / static_cast<double>(runs.size());
}

std::string describe(const Cameras& cameras) {
  std::string bitrate = cameras.bitrate_kbit > 0 ? std::to_string(cameras.bitrate_kbit) + " kbit/s" : "2048 kbit/s";
  return cameras.name + " cameras (" + (cameras.data_channel ? "data channel, " : "no data channel, ") + bitrate + ")";
}

void report(const Size& size, const Cameras& cameras, const Settings& settings,
            const std::vector<std::vector<Run>>& results) {
  std::printf("\n== %zu session%s at %dx%d@%d, %s: %d rounds, %.0f s windows ==\n", size.sessions,
              size.sessions == 1 ? "" : "s", size.width, size.height, size.fps, describe(cameras).c_str(),
              settings.rounds, settings.window);
  std::printf("%-12s %12s %-17s %9s %9s %10s %8s %11s %9s %9s %9s\n", "", "CPU s/str-min", "  (per round)", "own",
              "peak MiB", "MiB/sess", "threads", "1st byte ms", "max ms", "MiB/s/s", "cs/s/s");
  for (std::size_t v = 0; v < settings.variants.size(); ++v) {
    const auto& runs = results[v];
    std::string rounds;
    for (const auto& r : runs) rounds += fmt_round(r.cpu_per_stream_minute);
    std::printf("%-12s %12.3f %-17s %9.3f %9.1f %10.2f %8.0f %11.0f %9.0f %9.3f %9.0f\n",
                settings.variants[v].label.c_str(), mean(runs, &Run::cpu_per_stream_minute), rounds.c_str(),
                mean(runs, &Run::own_per_stream_minute), mean(runs, &Run::peak_rss_mib),
                mean(runs, &Run::growth_mib), mean(runs, &Run::threads), mean(runs, &Run::first_median_ms),
                mean(runs, &Run::first_max_ms), mean(runs, &Run::mib_per_s_per_session),
                mean(runs, &Run::switches_per_s_per_session));
  }
  const auto& bare = results[0];
  for (std::size_t v = 1; v < settings.variants.size(); ++v) {
    const auto& runs = results[v];
    const auto ratio = [&](double Run::*field) { return mean(runs, field) / mean(bare, field); };
    std::printf("%-12s %12.3f %-17s %9s %9.2f %10.2f %8.2f %11.2f %9.2f %9.2f %9.2f\n",
                (settings.variants[v].label + "/bare").c_str(), ratio(&Run::cpu_per_stream_minute), "", "",
                ratio(&Run::peak_rss_mib), ratio(&Run::growth_mib), ratio(&Run::threads), ratio(&Run::first_median_ms),
                ratio(&Run::first_max_ms), ratio(&Run::mib_per_s_per_session), ratio(&Run::switches_per_s_per_session));
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  bool quick = false;
  std::vector<Variant> programs;
  std::optional<double> warmup, window;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--quick") {
      quick = true;
    } else if (arg == "--rounds") {
      settings.rounds = std::stoi(value());
    } else if (arg == "--warmup") {
      warmup = std::stod(value());
    } else if (arg == "--window") {
      window = std::stod(value());
    } else if (arg == "--sizes") {
      settings.sizes.clear();
      std::istringstream list(value());
      for (std::string item; std::getline(list, item, ',');) settings.sizes.push_back(std::stoul(item));
    } else if (arg == "--cameras") {
      settings.cameras.clear();
      std::istringstream list(value());
      for (std::string item; std::getline(list, item, ',');) {
        const auto kind = std::find_if(camera_kinds.begin(), camera_kinds.end(),
                                       [&](const Cameras& c) { return c.name == item; });
        if (kind == camera_kinds.end()) throw std::invalid_argument("--cameras takes data and plain");
        settings.cameras.push_back(*kind);
      }
    } else if (arg == "--program") {
      const std::string v = value();
      const auto eq = v.find('=');
      programs.push_back(eq == std::string::npos ? Variant{"program", v} : Variant{v.substr(0, eq), v.substr(eq + 1)});
    } else {
      std::fprintf(stderr,
                   "usage: session_cost_bench [--quick] [--rounds N] [--sizes 1,8,32] [--cameras data,plain] "
                   "[--warmup S] [--window S] [--program LABEL=PATH]...\n");
      return 2;
    }
  }
  if (quick) {
    settings.warmup = 3;
    settings.window = 8;
  }
  if (warmup) settings.warmup = *warmup;
  if (window) settings.window = *window;
  if (programs.empty()) programs.push_back({"program", KVO_CORVANE_EXE});
  settings.variants.push_back({"bare", ""});
  settings.variants.insert(settings.variants.end(), programs.begin(), programs.end());
  if (!kvo_testing::inside_test_namespace()) {
    std::fprintf(stderr, "run inside scripts/in-netns\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  for (const std::size_t sessions : settings.sizes) {
    const Size size = size_for(sessions);
    for (const auto& cameras : settings.cameras) {
      std::vector<std::vector<Run>> results(settings.variants.size());
      for (int round = 0; round < settings.rounds; ++round) {
        // Each round starts with another variant, so that no variant always
        // runs on a machine warmed (or loaded) by the same predecessor.
        for (std::size_t k = 0; k < settings.variants.size(); ++k) {
          const std::size_t v = (k + static_cast<std::size_t>(round)) % settings.variants.size();
          const auto& variant = settings.variants[v];
          std::fprintf(stderr, "size %zu %s round %d: %s\n", sessions, cameras.name.c_str(), round + 1,
                       variant.label.c_str());
          // One more try: with 32 cameras starting at once on a few CPUs, one
          // of them now and then sends its offer too late, and a run of many
          // minutes should not be lost to that. A second failure ends the run.
          for (int attempt = 1;; ++attempt) {
            try {
              results[v].push_back(variant.program.empty() ? run_bare(size, cameras, settings)
                                                           : run_program(variant.program, size, cameras, settings));
              break;
            } catch (const std::exception& e) {
              std::fprintf(stderr, "  failed: %s\n", e.what());
              if (attempt == 2) return 1;
              std::fprintf(stderr, "  running it again\n");
            }
          }
          const auto& r = results[v].back();
          std::fprintf(stderr,
                       "  %.3f CPU s/stream-min (own threads %.3f), %.1f MiB peak, %.0f threads, first byte %.0f ms\n",
                       r.cpu_per_stream_minute, r.own_per_stream_minute, r.peak_rss_mib, r.threads, r.first_median_ms);
        }
      }
      report(size, cameras, settings, results);
    }
  }
  return 0;
}
