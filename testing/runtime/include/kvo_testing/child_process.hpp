#pragma once

// Child processes of a test: fork and exec, killed with SIGKILL when the
// thread that started them ends (PR_SET_PDEATHSIG: start them on a thread
// that outlives them), ended by their pid (or their process group) with a
// bounded kill and reaped.

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvo_testing {

// How a child ended: the raw waitpid status.
struct ExitStatus {
  int raw = 0;

  bool exited() const;  // by exit(), not by a signal
  int code() const;     // its exit code; -1 unless exited()
  bool signalled() const;
  int signal() const;  // the ending signal; 0 unless signalled()
};

// Where one standard stream of the child goes.
class Redirect {
 public:
  static Redirect inherit() { return Redirect(Kind::Inherit); }  // the test's own
  static Redirect null() { return Redirect(Kind::Null); }        // /dev/null
  // A file, created when missing, written at its end.
  static Redirect append_to(std::filesystem::path file) {
    Redirect r(Kind::File);
    r.file_ = std::move(file);
    return r;
  }
  // A descriptor of the caller's, which keeps it (the child gets a copy).
  static Redirect descriptor(int fd) {
    Redirect r(Kind::Descriptor);
    r.fd_ = fd;
    return r;
  }
  // A pipe whose reading end the ChildProcess holds (see ChildProcess::run).
  static Redirect capture() { return Redirect(Kind::Capture); }

 private:
  friend class ChildProcess;
  enum class Kind { Inherit, Null, File, Descriptor, Capture };
  explicit Redirect(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::filesystem::path file_;
  int fd_ = -1;
};

// A descriptor of the caller's, given to the child as `number` (3 or above;
// the standard streams are ChildOptions::in, out and err). The caller keeps
// its own.
struct PassedDescriptor {
  int fd = -1;
  int number = -1;
};

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is the path of the executable (no PATH search)
  // "NAME=value" entries; nullopt: this process's environment.
  std::optional<std::vector<std::string>> environment;
  std::filesystem::path working_directory;  // empty: this process's
  Redirect in = Redirect::inherit();
  Redirect out = Redirect::inherit();
  Redirect err = Redirect::inherit();
  std::vector<PassedDescriptor> pass;  // further descriptors, at the numbers given
  // The child leads a process group of its own, so that whatever it starts
  // ends with it: stop() and kill() signal the whole group, and the group
  // gets SIGKILL once the child is reaped.
  bool own_group = false;
};

// This process's environment without the variables `drop` names, followed by `extra`.
std::vector<std::string> inherited_environment(const std::function<bool(std::string_view name)>& drop = {},
                                               const std::vector<std::string>& extra = {});

// What a child that ran to its end (or was killed at its time limit) left.
struct ChildRun {
  ExitStatus status;
  bool timed_out = false;
  std::string out;  // captured standard output
  std::string err;  // captured standard error
};

class ChildProcess {
 public:
  // Starts the child. Throws std::runtime_error when it cannot fork or open
  // a redirection; a failed exec ends the child with status 127 (126 when it
  // cannot enter its working directory).
  static ChildProcess start(const ChildOptions& options);

  // Runs a child to its end, reading its captured streams meanwhile; kills
  // it (SIGKILL) once `limit` has passed.
  static ChildRun run(const ChildOptions& options, std::chrono::milliseconds limit);

  ChildProcess() = default;
  ~ChildProcess();  // stop()
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // -1 when there is no child or it was reaped.
  pid_t pid() const { return pid_; }
  // Reaps the child when it has ended.
  bool running();
  // How it ended, once reaped.
  const std::optional<ExitStatus>& status() const { return status_; }

  // Waits up to `timeout` for the child to end on its own and reaps it.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  // Bounded kill: sends `signal`, waits up to `grace`, then SIGKILL; reaps.
  // Returns how the child ended (at once when it already was reaped). With
  // own_group the signals go to the group, and what is left of the group
  // gets SIGKILL even when the child had already been reaped.
  ExitStatus stop(std::chrono::milliseconds grace = std::chrono::seconds(5), int signal = SIGTERM);
  // SIGKILL and reap.
  ExitStatus kill() { return stop(std::chrono::milliseconds(0), SIGKILL); }

  // Reading ends of the streams given as Redirect::capture(); -1 otherwise.
  int out_fd() const { return out_fd_; }
  int err_fd() const { return err_fd_; }

 private:
  void reap_blocking();
  void close_captures();
  void signal_child(int signal) const;

  pid_t pid_ = -1;
  pid_t group_ = -1;  // own_group: the group's id, until stop() has killed what is left of it
  std::optional<ExitStatus> status_;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

}  // namespace kvo_testing
