// Runs the built program as a child process in a scratch directory and checks
// what start-up writes and how the process ends.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "kvo_testing/test_pki.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ProgramRun {
  bool exited = false;  // normally, not by a signal or the time limit
  int status = -1;
  std::string out;
  std::string err;
};

// The child gets this process's environment without the variables that steer
// logging or later start-up steps, plus `extra_env`.
ProgramRun run_program(const fs::path& dir, const std::vector<std::string>& args,
                const std::vector<std::string>& extra_env = {},
                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("KVO_") || entry.starts_with("NO_COLOR=") || entry.starts_with("GST_")) continue;
    env_strings.emplace_back(entry);
  }
  env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings{KVO_CORVANE_EXE};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  const std::string dir_text = dir.string();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    if (::chdir(dir_text.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  ProgramRun run;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  bool timed_out = false;
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      timed_out = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  if (timed_out) ::kill(pid, SIGKILL);
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  run.exited = !timed_out && WIFEXITED(wstatus);
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return run;
}

std::string utc_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::regex kLogLine(
    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO ThreadId\(\d{2,}\) corvane::logging: Logging initialized
\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO ThreadId\(\d{2,}\) kvo_corvane: Read configuration from file '([^']*)': (.*)
)");

class MainTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    dir_ = fs::temp_directory_path() /
           ("main_task_test." + std::to_string(::getpid()) + "." + std::to_string(counter++));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& name, const std::string& text) {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }

  fs::path dir_;
};

TEST_F(MainTaskTest, HelpEndsStartUpWithStatusZero) {
  ProgramRun run = run_program(dir_, {"--help"});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("An HTTP server providing Matroska live streams from WebRTC sessions."), std::string::npos)
      << run.out;
  EXPECT_EQ(run.err, "");
}

TEST_F(MainTaskTest, UsageErrorsEndWithStatusTwoBeforeTheConfigurationIsRead) {
  // No configuration file exists: reaching that step would give status 101.
  const std::vector<std::string> cases[] = {
      {"--version"},
      {"--no-such-option"},
      {"positional"},
      {"--config-file", "a.yaml", "--config-file", "b.yaml"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    ProgramRun run = run_program(dir_, args);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("kvo-corvane"), std::string::npos) << run.err;
  }
}

TEST_F(MainTaskTest, StartUpFailuresGoToStandardErrorWithStatus101) {
  write("bad_port.yaml", "server_port: 70000\n");
  write("bad_level.yaml", "server_port: 8443\nlog:\n  level: verbose\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{},
       "Failed to get application configuration: Failed to read configuration file 'app_config.yaml': No such file "
       "or directory (os error 2)\n"},
      {{"--config-file=bad_port.yaml"},
       "Failed to get application configuration: Failed to read configuration file 'bad_port.yaml': server_port: "
       "invalid value: integer `70000`, expected u16 at line 1 column 14\n"},
      {{"--config-file", "bad_level.yaml"},
       "Failed to initialize logging: error parsing level filter: expected one of \"off\", \"error\", \"warn\", "
       "\"info\", \"debug\", \"trace\", or a number 0-5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    ProgramRun run = run_program(dir_, c.args);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 101);
    EXPECT_EQ(run.err, c.err);
    // Logging is not set up yet (or failed): nothing is logged.
    EXPECT_EQ(run.out, "");
  }
}

// Later start-up steps decide how a run with a valid configuration ends, so
// these check only the lines of configuration and logging set-up.
TEST_F(MainTaskTest, LogsTheConfigurationReadToStandardOutput) {
  write("app_config.yaml", "server_port: 8443\nextra: [1, 2]\nlog: {level: info}\n");
  ProgramRun run = run_program(dir_, {}, {"NO_COLOR=1"});
  ASSERT_TRUE(run.exited) << run.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run.out, m, kLogLine)) << run.out;
  EXPECT_EQ(m[1], "app_config.yaml");
  EXPECT_EQ(m[2], R"({"server_port":8443,"log":{"level":"info"}})");
}

TEST_F(MainTaskTest, LogsToTheDailyFileOfTheBaseLogFileWithoutEscapes) {
  write("conf/settings.yaml", "server_port: 0\n");
  const std::string before = utc_date();
  ProgramRun run = run_program(dir_, {"--base-log-file", "logs/receiver.log", "--config-file", "conf/settings.yaml"});
  const std::string after = utc_date();
  ASSERT_TRUE(run.exited) << run.err;

  fs::path file = dir_ / "logs" / ("receiver.log." + before + ".log");
  if (!fs::exists(file)) file = dir_ / "logs" / ("receiver.log." + after + ".log");
  ASSERT_TRUE(fs::exists(file)) << "no daily log file in " << (dir_ / "logs");
  const std::string text = read_text(file);
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, kLogLine)) << text;
  EXPECT_EQ(m[1], "conf/settings.yaml");
  EXPECT_EQ(m[2], R"({"server_port":0})");
  EXPECT_EQ(run.out.find("Logging initialized"), std::string::npos) << run.out;
}

// The steps after logging: a failing one still ends the run with its fixed
// message and status 101; with everything in place the program serves.
TEST_F(MainTaskTest, LaterStartUpStepsFailWithTheirMessageOrServe) {
  kvo_testing::TestPki pki(dir_ / "pki");
  const auto server = pki.issue("server");
  const std::vector<std::string> tls_env = {"NO_COLOR=1", "KVO_SERVER_CERTIFICATE_PATH=" + server.cert.string(),
                                            "KVO_SERVER_PRIVATE_KEY_PATH=" + server.key.string(),
                                            "KVO_CERTIFICATE_AUTHORITY_PATH=" + pki.ca_cert().string()};

  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::address_v4::loopback(), 0});
  const auto port = taken.local_endpoint().port();
  write("taken.yaml", "server_port: " + std::to_string(port) + "\n");
  write("any.yaml", "server_port: 0\n");

  {
    SCOPED_TRACE("certificate variable unset");
    ProgramRun run = run_program(dir_, {"--config-file", "any.yaml"}, {"NO_COLOR=1"});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 101);
    EXPECT_EQ(run.err,
              "Failed to get TLS config for HTTP server: Environment variable 'KVO_SERVER_CERTIFICATE_PATH' is not "
              "set.\n");
    EXPECT_NE(run.out.find("Initialized GStreamer"), std::string::npos) << run.out;
  }
  {
    SCOPED_TRACE("port in use");
    ProgramRun run = run_program(dir_, {"--config-file", "taken.yaml"}, tls_env);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 101);
    EXPECT_EQ(run.err, "Failed to bind TCP listener to address 127.0.0.1:" + std::to_string(port) +
                           ": Address already in use (os error 98)\n");
    EXPECT_NE(run.out.find("Read configuration from file"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Serving on"), std::string::npos) << run.out;
  }
  {
    SCOPED_TRACE("port 0 serves");
    // Serving never ends by itself: the run is cut off after a few seconds.
    ProgramRun run = run_program(dir_, {"--config-file", "any.yaml"}, tls_env, 3s);
    EXPECT_FALSE(run.exited);
    EXPECT_NE(run.out.find("kvo_corvane: Serving on https://127.0.0.1:0/"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
  }
}

}  // namespace
