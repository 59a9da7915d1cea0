// Linked only into kvo-corvane-panic-on-signal, the program as the end-of-run
// test runs it (the release program kvo-corvane has no such handler): SIGUSR1
// raises a panic on a thread of its own, the way a failing GStreamer or bus
// thread would, so that the run ends while sessions play.
//
// The handler only wakes that thread through a pipe: a panic takes locks and
// allocates, which a signal handler may not.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "corvane/runtime/panic.hpp"

namespace {

int wake_fds[2] = {-1, -1};

void on_sigusr1(int) {
  const int saved = errno;
  const char byte = 0;
  [[maybe_unused]] const auto written = ::write(wake_fds[1], &byte, 1);
  errno = saved;
}

void* panic_when_woken(void*) {
  char byte;
  while (::read(wake_fds[0], &byte, 1) < 0 && errno == EINTR) {
  }
  corvane::run_guarded([] { corvane::panic("panic raised on SIGUSR1"); });
  return nullptr;
}

// Before main, while the process has a single thread.
[[gnu::constructor]] void install_panic_on_sigusr1() {
  if (::pipe2(wake_fds, O_CLOEXEC) != 0) return;
  // All signals blocked on the panicking thread: it only wakes through the pipe.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_t thread;
  const bool started = pthread_create(&thread, nullptr, panic_when_woken, nullptr) == 0;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!started) return;
  pthread_detach(thread);
  struct sigaction action {};
  action.sa_handler = on_sigusr1;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &action, nullptr);
}

}  // namespace
