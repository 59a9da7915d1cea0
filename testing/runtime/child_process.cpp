#include "kvo_testing/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "kvo_testing/wait_until.hpp"

extern char** environ;

namespace kvo_testing {

bool ExitStatus::exited() const { return WIFEXITED(raw); }
int ExitStatus::code() const { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }
bool ExitStatus::signalled() const { return WIFSIGNALED(raw); }
int ExitStatus::signal() const { return WIFSIGNALED(raw) ? WTERMSIG(raw) : 0; }

std::vector<std::string> inherited_environment(const std::function<bool(std::string_view name)>& drop,
                                               const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (drop && drop(entry.substr(0, entry.find('=')))) continue;
    out.emplace_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// The descriptors of one start: what the child gets as 0, 1 and 2, and what
// the parent closes or keeps once the child runs.
struct Streams {
  int child[3] = {-1, -1, -1};
  int parent_end[3] = {-1, -1, -1};  // reading ends of captured streams
  std::vector<int> opened;           // ours, closed after the fork

  ~Streams() {
    for (int fd : opened) ::close(fd);
    for (int fd : parent_end)
      if (fd >= 0) ::close(fd);
  }
};

}  // namespace

ChildProcess ChildProcess::start(const ChildOptions& options) {
  if (options.argv.empty()) throw std::invalid_argument("a child process needs argv[0]");
  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.environment) {
    for (const auto& e : *options.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  const std::string cwd = options.working_directory.string();

  Streams streams;
  const Redirect* redirects[3] = {&options.in, &options.out, &options.err};
  for (int target = 0; target < 3; ++target) {
    const Redirect& r = *redirects[target];
    switch (r.kind_) {
      case Redirect::Kind::Inherit:
        break;
      case Redirect::Kind::Null:
      case Redirect::Kind::File: {
        const bool null = r.kind_ == Redirect::Kind::Null;
        const std::string path = null ? "/dev/null" : r.file_.string();
        const int flags = target == 0 ? O_RDONLY : (O_WRONLY | O_CREAT | O_APPEND);
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
        if (fd < 0) fail("cannot open " + path);
        streams.opened.push_back(fd);
        streams.child[target] = fd;
        break;
      }
      case Redirect::Kind::Descriptor:
        streams.child[target] = r.fd_;
        break;
      case Redirect::Kind::Capture: {
        if (target == 0) throw std::invalid_argument("standard input cannot be captured");
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe failed");
        streams.parent_end[target] = fds[0];
        streams.opened.push_back(fds[1]);
        streams.child[target] = fds[1];
        break;
      }
    }
  }

  // Every descriptor the child gets, standard streams and passed ones alike.
  struct Move {
    int from;
    int to;
  };
  std::vector<Move> moves;
  int above = 3;  // above every number the child gets
  for (int target = 0; target < 3; ++target)
    if (streams.child[target] >= 0) moves.push_back({streams.child[target], target});
  for (const PassedDescriptor& p : options.pass) {
    if (p.fd < 0 || p.number < 3) throw std::invalid_argument("a passed descriptor needs a number of 3 or above");
    for (const Move& m : moves)
      if (m.to == p.number) throw std::invalid_argument("two descriptors passed as " + std::to_string(p.number));
    moves.push_back({p.fd, p.number});
    above = std::max(above, p.number + 1);
  }

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    if (options.own_group) ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent was gone before prctl
    // Each source first goes above every target (close-on-exec), so that no
    // dup2 below overwrites a source still to be given.
    for (Move& m : moves)
      if ((m.from = ::fcntl(m.from, F_DUPFD_CLOEXEC, above)) < 0) ::_exit(127);
    for (const Move& m : moves)
      if (::dup2(m.from, m.to) < 0) ::_exit(127);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    if (options.environment)
      ::execve(argv[0], argv.data(), envp.data());
    else
      ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // Also here: a signal to the group must find it even before the child has run.
  if (options.own_group) ::setpgid(pid, pid);

  ChildProcess child;
  child.pid_ = pid;
  if (options.own_group) child.group_ = pid;
  child.out_fd_ = std::exchange(streams.parent_end[1], -1);
  child.err_fd_ = std::exchange(streams.parent_end[2], -1);
  return child;
}

ChildRun ChildProcess::run(const ChildOptions& options, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  ChildProcess child = start(options);
  ChildRun result;
  pollfd fds[2] = {{child.out_fd_, POLLIN, 0}, {child.err_fd_, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  while ((fds[0].fd >= 0 || fds[1].fd >= 0) && !result.timed_out) {
    const auto remaining = left();
    if (remaining.count() == 0) {
      result.timed_out = true;
      break;
    }
    const int ready = ::poll(fds, 2, static_cast<int>(remaining.count()));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // closed with the others below
      }
    }
  }
  child.close_captures();
  if (!result.timed_out && !child.wait_for(left())) result.timed_out = true;
  result.status = result.timed_out ? child.kill() : child.status().value_or(ExitStatus{});
  return result;
}

ChildProcess::~ChildProcess() {
  stop();
  close_captures();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      group_(std::exchange(other.group_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    stop();
    close_captures();
    pid_ = std::exchange(other.pid_, -1);
    group_ = std::exchange(other.group_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
  }
  return *this;
}

bool ChildProcess::running() {
  if (pid_ < 0) return false;
  int raw = 0;
  const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  if (r == pid_) {
    status_ = ExitStatus{raw};
    pid_ = -1;
    return false;
  }
  if (r < 0 && errno == ECHILD) {  // reaped by someone else: how it ended is unknown
    pid_ = -1;
    return false;
  }
  return true;
}

std::optional<ExitStatus> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  wait_until([this] { return !running(); }, timeout);
  return status_;
}

ExitStatus ChildProcess::stop(std::chrono::milliseconds grace, int signal) {
  if (running()) {
    if (signal != SIGKILL) {
      signal_child(signal);
      wait_for(grace);
    }
    if (pid_ >= 0) {
      signal_child(SIGKILL);
      reap_blocking();
    }
  }
  // What the child started may outlive it in its group.
  if (group_ > 0) ::kill(-std::exchange(group_, -1), SIGKILL);
  return status_.value_or(ExitStatus{});
}

void ChildProcess::signal_child(int signal) const { ::kill(group_ > 0 ? -group_ : pid_, signal); }

void ChildProcess::reap_blocking() {
  int raw = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &raw, 0)) < 0 && errno == EINTR) {
  }
  if (r == pid_) status_ = ExitStatus{raw};
  pid_ = -1;
}

void ChildProcess::close_captures() {
  for (int* fd : {&out_fd_, &err_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

}  // namespace kvo_testing
