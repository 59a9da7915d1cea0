#include "kvo_corvane/main_task.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "corvane/config/app_config.hpp"
#include "corvane/config/gstreamer_config.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/runtime/blocking_pool.hpp"
#include "corvane/runtime/channel.hpp"
#include "corvane/runtime/openssl.hpp"
#include "corvane/runtime/panic.hpp"
#include "corvane/runtime/panic_handler.hpp"
#include "corvane/runtime/platform.hpp"
#include "corvane/runtime/race.hpp"
#include "corvane/runtime/spawn.hpp"
#include "kvo_corvane/bus/port_announcement.hpp"
#include "kvo_corvane/bus/server_list_intake.hpp"
#include "kvo_corvane/command_line.hpp"
#include "kvo_corvane/http/https_server.hpp"
#include "kvo_corvane/http/tls_config.hpp"
#include "kvo_corvane/mkv/http_handler.hpp"
#include "kvo_corvane/registry/signaling_server_manager.hpp"
#include "main_task_internal.hpp"

namespace kvo_corvane {

namespace net = boost::asio;

namespace {

constexpr std::string_view kTarget = "kvo_corvane";
constexpr int kStartupFailureStatus = main_detail::failed_run_status;
constexpr const char* kDefaultConfigPath = "app_config.yaml";

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A start-up step failed: the step's fixed message, ": " and the cause. It
// goes to standard error directly (not through the panic hook or the log)
// and ends the run with status 101.
struct StartupError {
  std::string text;
};

std::unexpected<StartupError> startup_error(std::string_view message, const corvane::Error& cause) {
  return std::unexpected(StartupError{std::string(message) + ": " + cause.message()});
}

int report_startup_error(const StartupError& error) {
  write_all(STDERR_FILENO, error.text + "\n");
  return kStartupFailureStatus;
}

// The asynchronous runtime: worker threads, one per processor the process
// may run on, on one io_context; the main thread runs the main task on an
// io_context of its own.
class Runtime {
 public:
  static std::expected<std::unique_ptr<Runtime>, StartupError> build() {
    auto runtime = std::unique_ptr<Runtime>(new Runtime());
    const unsigned count = corvane::platform::usable_processors();
    try {
      for (unsigned i = 0; i < count; ++i) runtime->threads_.emplace_back([r = runtime.get()] { r->work(); });
    } catch (const std::system_error& e) {
      runtime->shutdown();
      return startup_error("Failed building the Runtime",
                           corvane::Error(corvane::platform::os_error_text(e.code().value())));
    }
    return runtime;
  }

  ~Runtime() { shutdown(); }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  net::any_io_executor workers() { return workers_.get_executor(); }
  // Runs in the shutdown, once the workers have stopped and before the
  // blocking pool is waited for.
  void on_end_of_run(std::function<void()> end_of_run) { end_of_run_ = std::move(end_of_run); }
  net::io_context& main_context() { return main_; }

  // Tasks still running are dropped without being resumed; jobs running on
  // the blocking pool are waited for.
  void shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    guard_.reset();
    workers_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    // No task runs any more, so no session starts: end those that play,
    // whose pull loops the pool would otherwise wait for.
    if (end_of_run_) corvane::run_guarded([&] { end_of_run_(); });
    corvane::BlockingPool::global().shutdown();
    // The panic hook holds the sender of the panic-receiver task's channel;
    // dropping it now completes that task's pending receive onto our stopped
    // io_context, which then destroys it. Dropped later (at process exit) it
    // would complete onto an io_context that no longer exists. Its successor
    // drops every panic, so that a GStreamer or bus thread failing from now
    // on prints nothing, as before the shutdown.
    corvane::set_panic_hook([](const corvane::PanicInfo&) {});
  }

 private:
  Runtime() : guard_(net::make_work_guard(workers_)) {}

  void work() {
    for (;;) {
      try {
        workers_.run();
        return;
      } catch (...) {
        // A handler outside any task let an exception out: report it and go on serving.
        corvane::report_escaped_exception(std::current_exception(), std::source_location::current());
      }
    }
  }

  net::io_context workers_;
  net::io_context main_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  std::function<void()> end_of_run_;
  bool shut_down_ = false;
};

// Join handle of a spawned task with a result: join() gives the task's value,
// or the text of the failure that ended it.
template <class T>
class JoinHandle {
 public:
  using Outcome = std::expected<T, std::string>;

  JoinHandle(const net::any_io_executor& executor, net::awaitable<T> task) {
    auto [sender, receiver] = corvane::make_channel<Outcome>();
    receiver_ = std::make_unique<corvane::Receiver<Outcome>>(std::move(receiver));
    corvane::spawn(executor, run(std::move(task), std::move(sender)));
  }

  // Waits for the task; a task dropped by the runtime's shutdown never completes this.
  net::awaitable<Outcome> join() {
    auto outcome = co_await receiver_->receive();
    if (!outcome) co_return std::unexpected(std::string("task was cancelled"));
    co_return std::move(*outcome);
  }

 private:
  // The one place where the task's failure becomes its outcome.
  static net::awaitable<void> run(net::awaitable<T> task, corvane::Sender<Outcome> sender) {
    Outcome outcome;
    try {
      outcome = Outcome(co_await std::move(task));
    } catch (const std::exception& failure) {
      outcome = Outcome(std::unexpected(std::string(failure.what())));
    } catch (...) {
      outcome = Outcome(std::unexpected(std::string("task failed")));
    }
    sender.send(std::move(outcome));
  }

  std::unique_ptr<corvane::Receiver<Outcome>> receiver_;
};

// What the start-up steps have produced so far; lives for the whole run.
struct Startup {
  Args args;
  std::string config_path;
  corvane::ApplicationConfiguration configuration;
  // Present only when logging goes to files; released last.
  std::optional<corvane::LogGuard> log_guard;
};

// Configuration and logging. Nothing is logged before logging is set up.
std::expected<Startup, StartupError> read_settings(Args args) {
  Startup s;
  s.config_path = args.config_file.value_or(kDefaultConfigPath);
  s.args = std::move(args);

  auto configuration = corvane::get_app_config(s.config_path);
  if (!configuration) return startup_error("Failed to get application configuration", configuration.error());
  s.configuration = std::move(*configuration);

  auto guard = corvane::init_logging(s.configuration.log, s.args.base_log_file);
  if (!guard) return startup_error("Failed to initialize logging", guard.error());
  s.log_guard = std::move(*guard);

  corvane::log::info(kTarget, "Read configuration from file '{}': {}", s.config_path,
                     corvane::to_json(s.configuration));
  return s;
}

// The TLS library's algorithms for every TLS configuration of the process
// (the HTTPS server's and the signaling clients').
// The provider stays loaded for the rest of the process; its handle is held
// by a static so that a leak checker sees it kept, not lost.
corvane::VoidResult install_crypto_provider() {
  static OSSL_PROVIDER* provider = nullptr;
  if (OPENSSL_init_ssl(0, nullptr) != 1) return corvane::fail(corvane::openssl_error_text("unknown error"));
  if (provider == nullptr) provider = OSSL_PROVIDER_load(nullptr, "default");
  if (provider == nullptr) return corvane::fail(corvane::openssl_error_text("unknown error"));
  return {};
}

std::expected<net::ip::tcp::acceptor, StartupError> bind_listener(net::io_context& context, std::uint16_t port,
                                                                  const std::string& address) {
  const net::ip::tcp::endpoint endpoint(net::ip::address_v4::loopback(), port);
  net::ip::tcp::acceptor acceptor(context);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    return startup_error(fmt::format("Failed to bind TCP listener to address {}", address),
                         corvane::Error(corvane::platform::os_error_text(ec.value())));
  }
  return acceptor;
}

void handle_server_end(const corvane::VoidResult& result) {
  if (result) {
    corvane::log::info(kTarget, "HTTP server has stopped");
  } else {
    corvane::log::error(kTarget, "Failed to serve HTTP requests: {}", result.error().message());
  }
}

void report_panic(const main_detail::PanicOutcome& outcome) {
  const std::string& text = outcome ? *outcome : outcome.error();
  corvane::log::error(kTarget, "{}", text);
  write_all(STDERR_FILENO, text + "\n");
}

}  // namespace

namespace main_detail {

// The order in which the two are looked at is drawn at random, so neither
// wins every tie.
net::awaitable<int> serve_until_end(net::awaitable<corvane::VoidResult> server, net::awaitable<PanicOutcome> panic) {
  using Ended = std::variant<corvane::VoidResult, PanicOutcome>;
  thread_local std::minstd_rand random(std::random_device{}());
  Ended ended;
  if (random() % 2 == 0) {
    auto r = co_await corvane::race(std::move(server), std::move(panic));
    if (r.index() == 0)
      ended.emplace<0>(std::get<0>(std::move(r)));
    else
      ended.emplace<1>(std::get<1>(std::move(r)));
  } else {
    auto r = co_await corvane::race(std::move(panic), std::move(server));
    if (r.index() == 0)
      ended.emplace<1>(std::get<0>(std::move(r)));
    else
      ended.emplace<0>(std::get<1>(std::move(r)));
  }
  int status = failed_run_status;
  if (ended.index() == 0) {
    handle_server_end(std::get<0>(ended));
    if (std::get<0>(ended)) status = 0;
  } else {
    report_panic(std::get<1>(ended));
  }
  corvane::log::info(kTarget, "End of execution");
  co_return status;
}

}  // namespace main_detail

namespace {

net::awaitable<int> main_task(Runtime& runtime, int argc, char** argv) {
  // First, so that panics of everything started later are caught (the hook is
  // installed when a worker first runs the task; start-up does not wait for it).
  JoinHandle<std::string> panic_task(runtime.workers(), corvane::receive_panic());

  auto parsed = parse_command_line(argc, argv);
  if (auto* exit = std::get_if<CommandLineExit>(&parsed)) {
    write_all(STDOUT_FILENO, exit->out);
    write_all(STDERR_FILENO, exit->err);
    co_return exit->status;
  }

  auto startup = read_settings(std::get<Args>(std::move(parsed)));
  if (!startup) co_return report_startup_error(startup.error());
  // Every HTTPS connection holds a descriptor: the default soft limit would
  // leave the server starved long before the system is.
  if (auto r = corvane::platform::raise_open_files_limit(); !r)
    corvane::log::warn(kTarget, "Could not raise the open-files limit: {}", r.error().message());
  const corvane::ApplicationConfiguration& configuration = startup->configuration;

  if (auto r = corvane::init_gstreamer(configuration.gstreamer); !r)
    co_return report_startup_error(startup_error("Failed to initialize GStreamer", r.error()).error());

  if (auto r = install_crypto_provider(); !r)
    co_return report_startup_error(
        startup_error("Failed to install the TLS library's default cryptographic provider", r.error()).error());

  auto servers = SignalingServerManager::create(runtime.workers());
  runtime.on_end_of_run([servers] { servers->end_all_sessions(); });

  Router router;
  router.get("/mkv", [configuration = configuration, servers](const HttpRequest& request) {
    return handle_http_request(request.query, configuration, *servers);
  });

  auto tls = get_tls_config();
  if (!tls)
    co_return report_startup_error(startup_error("Failed to get TLS config for HTTP server", tls.error()).error());

  const std::string address = fmt::format("127.0.0.1:{}", configuration.server_port);
  auto listener = bind_listener(runtime.main_context(), configuration.server_port, address);
  if (!listener) co_return report_startup_error(listener.error());

  corvane::log::debug(kTarget, "Start serving HTTPS requests on {}", address);
  HttpsServerOptions options;
  options.connection_executor = runtime.workers();
  HttpsServer server(std::move(*listener), std::move(*tls), std::move(router), options);
  corvane::log::info(kTarget, "Serving on https://{}/", address);

  corvane::spawn(runtime.workers(), publish_server_tcp_port_events(configuration.server_port));
  corvane::spawn(runtime.workers(), receive_signaling_servers(servers));

  co_return co_await main_detail::serve_until_end(server.run(), panic_task.join());
}

}  // namespace

int run_main(int argc, char** argv) {
  // A peer or a reader of standard output that went away is an error to handle, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  auto runtime = Runtime::build();
  if (!runtime) return report_startup_error(runtime.error());

  // Stays at the failure status when the main task itself panics: spawn
  // reports the panic, and nobody else is left to.
  int status = kStartupFailureStatus;
  auto run = [](Runtime& runtime, int argc, char** argv, int& status) -> net::awaitable<void> {
    // Said here: the panic hook may not be in place, and nobody else is left to.
    try {
      status = co_await main_task(runtime, argc, argv);
    } catch (const std::exception& failure) {
      write_all(STDERR_FILENO, fmt::format("The main task failed: {}\n", failure.what()));
    } catch (...) {
      write_all(STDERR_FILENO, "The main task failed\n");
    }
  };
  corvane::spawn((*runtime)->main_context().get_executor(), run(**runtime, argc, argv, status));
  (*runtime)->main_context().run();
  (*runtime)->shutdown();
  // Kept until the process ends: a GStreamer or bus thread that still sends on
  // a channel after this posts to these io_contexts, which must exist. Held by
  // a static, so that a leak checker sees it kept, not lost.
  [[maybe_unused]] static Runtime* kept_runtime = nullptr;
  kept_runtime = runtime->release();
  return status;
}

}  // namespace kvo_corvane
