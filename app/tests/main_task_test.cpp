// Runs the built program as a child process in a scratch directory and checks
// what start-up writes and how the process ends.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane/logging/logging.hpp"
#include "corvane/runtime/panic.hpp"
#include "kvo_corvane/main_task.hpp"
#include "kvo_testing/child_process.hpp"
#include "kvo_testing/temp_dir.hpp"
#include "kvo_testing/test_pki.hpp"
#include "main_task_internal.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ProgramRun {
  // False also when the child was cut off at the time limit, in which case status carries no
  // meaning.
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
  kvo_testing::ChildOptions options;
  options.argv = {KVO_CORVANE_EXE};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  // The lambda picks the names to drop: any KVO_ or GST_ variable and NO_COLOR.
  options.environment = kvo_testing::inherited_environment(
      [](std::string_view name) { return name.starts_with("KVO_") || name == "NO_COLOR" || name.starts_with("GST_"); },
      extra_env);
  options.working_directory = dir;
  options.out = kvo_testing::Redirect::capture();
  options.err = kvo_testing::Redirect::capture();
  // Runs the child to its end or until limit passes, capturing both output streams.
  const auto child = kvo_testing::ChildProcess::run(options, limit);

  ProgramRun run;
  // The exit code is taken even when the child did not exit normally; callers check exited before
  // status.
  run.exited = !child.timed_out && child.status.exited();
  run.status = child.status.code();
  run.out = child.out;
  run.err = child.err;
  return run;
}

// The current UTC date as YYYY-MM-DD; gmtime_r avoids gmtime's shared buffer, and 16 bytes hold
// the 10 characters and the terminator.
std::string utc_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Reads the whole file byte for byte; an unreadable file gives an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Matches two consecutive lines: timestamps with six fraction digits and a Z, two blanks before
// INFO, a thread id of two or more digits. Group 1 is the configuration file name, group 2 the
// configuration as logged.
const std::regex kLogLine(
    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO ThreadId\(\d{2,}\) corvane::logging: Logging initialized
\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO ThreadId\(\d{2,}\) kvo_corvane: Read configuration from file '([^']*)': (.*)
)");

class MainTaskTest : public ::testing::Test {
 protected:
  // Creates parent directories first so names such as conf/settings.yaml work; binary mode writes
  // the text unchanged.
  void write(const std::string& name, const std::string& text) {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }

  kvo_testing::TempDir temp_{"kvo-main-task"};
  // Declared after temp_, so it is initialized once the directory exists; each test gets a fresh
  // directory.
  const fs::path dir_ = temp_.path();
};

TEST_F(MainTaskTest, HelpEndsStartUpWithStatusZero) {
  ProgramRun run = run_program(dir_, {"--help"});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0);
  // Help text goes to standard output, and nothing to standard error.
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
    // Each usage error names the program on standard error.
    EXPECT_NE(run.err.find("kvo-corvane"), std::string::npos) << run.err;
  }
}

TEST_F(MainTaskTest, StartUpFailuresGoToStandardErrorWithStatus101) {
  // 70000 is above the 65535 a u16 can hold.
  write("bad_port.yaml", "server_port: 70000\n");
  write("bad_level.yaml", "server_port: 8443\nlog:\n  level: verbose\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Without arguments the default app_config.yaml is read, which is absent from the fresh
  // directory.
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
  // NO_COLOR=1 keeps escape codes out of standard output so the plain-text pattern matches.
  ProgramRun run = run_program(dir_, {}, {"NO_COLOR=1"});
  ASSERT_TRUE(run.exited) << run.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run.out, m, kLogLine)) << run.out;
  EXPECT_EQ(m[1], "app_config.yaml");
  // The unknown key "extra" does not show up in the logged configuration.
  EXPECT_EQ(m[2], R"({"server_port":8443,"log":{"level":"info"}})");
}

TEST_F(MainTaskTest, LogsToTheDailyFileOfTheBaseLogFileWithoutEscapes) {
  write("conf/settings.yaml", "server_port: 0\n");
  // Taking the date before and after the run finds the file even if the run spans UTC midnight;
  // the name is the base name plus "." + date + ".log".
  const std::string before = utc_date();
  ProgramRun run = run_program(dir_, {"--base-log-file", "logs/receiver.log", "--config-file", "conf/settings.yaml"});
  const std::string after = utc_date();
  ASSERT_TRUE(run.exited) << run.err;

  fs::path file = dir_ / "logs" / ("receiver.log." + before + ".log");
  if (!fs::exists(file)) file = dir_ / "logs" / ("receiver.log." + after + ".log");
  ASSERT_TRUE(fs::exists(file)) << "no daily log file in " << (dir_ / "logs");
  const std::string text = read_text(file);
  // No ESC byte appears in the file even though NO_COLOR is not set in this run.
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, kLogLine)) << text;
  EXPECT_EQ(m[1], "conf/settings.yaml");
  EXPECT_EQ(m[2], R"({"server_port":0})");
  // With a base log file given, standard output does not get the log lines.
  EXPECT_EQ(run.out.find("Logging initialized"), std::string::npos) << run.out;
}

// The steps after logging: a failing one still ends the run with its fixed
// message and status 101; with everything in place the program serves.
TEST_F(MainTaskTest, LaterStartUpStepsFailWithTheirMessageOrServe) {
  // Creates a test authority under dir_/pki and issues a server certificate from it.
  kvo_testing::TestPki pki(dir_ / "pki");
  const auto server = pki.issue("server");
  const std::vector<std::string> tls_env = {"NO_COLOR=1", "KVO_SERVER_CERTIFICATE_PATH=" + server.cert.string(),
                                            "KVO_SERVER_PRIVATE_KEY_PATH=" + server.key.string(),
                                            "KVO_CERTIFICATE_AUTHORITY_PATH=" + pki.ca_cert().string()};

  boost::asio::io_context io;
  // Binding the acceptor to port 0 takes a free loopback port and keeps it listening, so the
  // program's bind to the same port fails.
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
    // The certificate check comes after GStreamer was initialized.
    EXPECT_NE(run.out.find("Initialized GStreamer"), std::string::npos) << run.out;
  }
  {
    SCOPED_TRACE("port in use");
    ProgramRun run = run_program(dir_, {"--config-file", "taken.yaml"}, tls_env);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 101);
    EXPECT_EQ(run.err, "Failed to bind TCP listener to address 127.0.0.1:" + std::to_string(port) +
                           ": Address already in use (os error 98)\n");
    // Binding fails after the configuration was read and before anything is served.
    EXPECT_NE(run.out.find("Read configuration from file"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Serving on"), std::string::npos) << run.out;
  }
  {
    SCOPED_TRACE("port 0 serves");
    // Serving never ends by itself: the run is cut off after a few seconds.
    ProgramRun run = run_program(dir_, {"--config-file", "any.yaml"}, tls_env, 3s);
    EXPECT_FALSE(run.exited);
    // The logged address keeps the configured port 0.
    EXPECT_NE(run.out.find("kvo_corvane: Serving on https://127.0.0.1:0/"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
  }
}

// ---- The end of a run ------------------------------------------------------

namespace net = boost::asio;
using kvo_corvane::main_detail::PanicOutcome;

template <class T>
net::awaitable<T> ready(T value) {
  // Completes at once with value, winning any race against never().
  co_return value;
}

// Never completes by itself; ends when the other side wins and cancels it.
template <class T>
net::awaitable<T> never() {
  net::steady_timer timer(co_await net::this_coro::executor, net::steady_timer::time_point::max());
  co_await timer.async_wait(net::use_awaitable);
  co_return T{};
}

struct EndOfRun {
  // Stays -1 if the run does not end within the 10 s bound, and becomes -2 if it ends by an
  // exception.
  int status = -1;
  std::vector<std::pair<corvane::log::Level, std::string>> lines;  // target kvo_corvane
  std::string err;
};

EndOfRun end_run(net::awaitable<corvane::VoidResult> server, net::awaitable<PanicOutcome> panic) {
  // Log records and standard error are captured only while this function runs.
  corvane::log::Capture capture;
  testing::internal::CaptureStderr();
  EndOfRun out;
  net::io_context io;
  net::co_spawn(io, kvo_corvane::main_detail::serve_until_end(std::move(server), std::move(panic)),
                [&](std::exception_ptr e, int status) { out.status = e ? -2 : status; });
  // Bounds the run so a pair of awaitables that never finishes still returns.
  io.run_for(10s);
  out.err = testing::internal::GetCapturedStderr();
  for (const auto& r : capture.records())
    if (r.target == "kvo_corvane") out.lines.emplace_back(r.level, r.message);
  return out;
}

using Line = std::pair<corvane::log::Level, std::string>;
constexpr auto kError = corvane::log::Level::Error;
constexpr auto kInfo = corvane::log::Level::Info;

TEST(EndOfRun, ReportsTheWinnerAndFailsTheRunUnlessTheServerEndedCleanly) {
  {
    SCOPED_TRACE("server failed");
    auto r =
        end_run(ready(corvane::VoidResult(corvane::fail("Bad file descriptor (os error 9)"))), never<PanicOutcome>());
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.lines, (std::vector<Line>{{kError, "Failed to serve HTTP requests: Bad file descriptor (os error 9)"},
                                          {kInfo, "End of execution"}}));
    // A server failure is logged but not printed to standard error.
    EXPECT_EQ(r.err, "");
  }
  {
    SCOPED_TRACE("server stopped");
    auto r = end_run(ready(corvane::VoidResult()), never<PanicOutcome>());
    EXPECT_EQ(r.status, 0);
    // Only a server that ended without error gives status 0.
    EXPECT_EQ(r.lines, (std::vector<Line>{{kInfo, "HTTP server has stopped"}, {kInfo, "End of execution"}}));
  }
  // A panic text, the receiver's own end text and a failed receiver task are
  // all reported the same way.
  for (const auto& outcome : {PanicOutcome("Application panic occurred at src/x.cpp:12: boom"),
                              PanicOutcome("Panic received ended"), PanicOutcome(std::unexpected("task failed"))}) {
    // The outcome holds either the text reported or, on failure, the error text.
    const std::string text = outcome ? *outcome : outcome.error();
    SCOPED_TRACE(text);
    auto r = end_run(never<corvane::VoidResult>(), ready(outcome));
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.lines, (std::vector<Line>{{kError, text}, {kInfo, "End of execution"}}));
    // Unlike a server failure, the panic's text is also printed to standard error with a newline.
    EXPECT_EQ(r.err, text + "\n");
  }
}

// Every call reports this same line, so the panic at the call below and the expected text in
// boom_text() share one file and line.
std::source_location boom_site() { return std::source_location::current(); }

std::string boom_text() {
  return fmt::format("Application panic occurred at {}:{}: boom", boom_site().file_name(), boom_site().line());
}

// The child's part: the program runs in this process until a panic raised
// on a thread of the test's ends it; exits with the program's status, or 1
// (with the reason on stderr) when something else went wrong.
[[noreturn]] void run_until_panic(const fs::path& dir, const kvo_testing::IssuedCertificate& server,
                                  const fs::path& ca) {
  ::setenv("KVO_SERVER_CERTIFICATE_PATH", server.cert.c_str(), 1);
  ::setenv("KVO_SERVER_PRIVATE_KEY_PATH", server.key.c_str(), 1);
  ::setenv("KVO_CERTIFICATE_AUTHORITY_PATH", ca.c_str(), 1);
  ::setenv("NO_COLOR", "1", 1);
  // Unset so the child's own environment cannot change logging or the bus settings.
  for (const char* name : {"KVO_LOG", "KVO_NATS_BROKER_PORT", "GST_DEBUG", "GST_DEBUG_FILE"}) ::unsetenv(name);
  // The program looks for app_config.yaml in the working directory.
  fs::current_path(dir);
  // Start-up is to raise the soft open-files limit to the hard one.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Lowers the soft limit below the hard one so start-up's raise can be seen: a hard limit of 4096
  // gives 1024, 100 gives 50, and 64 or less keeps the soft limit unchanged.
  if (limit.rlim_max > 64) limit.rlim_cur = std::min<rlim_t>(limit.rlim_max / 2, 1024);
  ::setrlimit(RLIMIT_NOFILE, &limit);

  // Held in an optional so capture can end before the shutdown steps below.
  std::optional<corvane::log::Capture> capture(std::in_place);
  std::string failure;
  std::thread panicker([&] {
    const auto end = std::chrono::steady_clock::now() + 30s;
    // Polls every 10 ms for up to 30 s; after that the panic is raised whether or not serving
    // began.
    while (!capture->contains("Serving on https://127.0.0.1:0/") && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    // Checked once serving has begun, when start-up has raised the limit.
    if (now.rlim_cur != now.rlim_max) failure += "open-files soft limit not raised; ";
    corvane::run_guarded([] { corvane::panic("boom", boom_site()); });
  });
  char arg0[] = "kvo-corvane";
  char* argv[] = {arg0, nullptr};
  // Returns only once the run has ended, here through the panic raised on the other thread.
  const int status = kvo_corvane::run_main(1, argv);
  panicker.join();

  // The bus tasks may still log between "End of execution" and the shutdown.
  const auto lines = capture->find("", std::nullopt, std::string_view("kvo_corvane"));
  // The reported line must be an error whose text equals boom_text().
  const auto reported = std::find_if(lines.begin(), lines.end(), [](const corvane::log::Record& r) {
    return r.level == corvane::log::Level::Error && r.message == boom_text();
  });
  const auto errors = std::count_if(
      lines.begin(), lines.end(), [](const corvane::log::Record& r) { return r.level == corvane::log::Level::Error; });
  // Exactly one error line is allowed, and "End of execution" must appear at or after the reported
  // panic.
  if (reported == lines.end() || errors != 1 || std::find_if(reported, lines.end(), [](const corvane::log::Record& r) {
                                                  return r.message == "End of execution";
                                                }) == lines.end()) {
    failure += "end-of-run lines missing:";
    for (const auto& line : lines) failure += " | " + line.message;
    failure += "\n";
  }
  // Ends log capture before the panic after shutdown and the late logging thread.
  capture.reset();
  // After the runtime's shutdown: neither printed nor reported.
  std::thread([] { corvane::run_guarded([] { corvane::panic("after shutdown"); }); }).join();
  // A thread that outlives main goes on logging while exit handlers run.
  std::thread([] {
    for (;;) corvane::log::debug("kvo_corvane::late", "a line while the process exits");
  }).detach();
  std::error_code ignored;
  // std::exit does not unwind this stack, so the directory is removed here.
  fs::remove_all(dir, ignored);
  if (!failure.empty()) {
    std::fputs(failure.c_str(), stderr);
    // Status 1 does not match the expected 101, so the test fails with this reason on standard
    // error.
    std::exit(1);
  }
  std::exit(status);
}

// A panic ends the run in order with status 101; later panics print nothing.
TEST_F(MainTaskTest, PanicEndsTheRunWithStatus101AndLaterPanicsAreSilent) {
  kvo_testing::TestPki pki(dir_ / "pki");
  const auto server = pki.issue("server");
  write("app_config.yaml", "server_port: 0\n");
  // The thread-safe style runs the child as a fresh run of the test binary instead of a bare fork
  // of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Standard error must hold only the panic text and a newline, which shows the panic after
  // shutdown and the late logging thread printed nothing there.
  EXPECT_EXIT(run_until_panic(dir_, server, pki.ca_cert()), testing::ExitedWithCode(101),
              testing::Eq(boom_text() + "\n"));
}

}  // namespace
