// Linked into kvo-corvane in the sanitizer tree only (KVO_SANITIZE): the
// release program has no SIGTERM handler and dies at once.
//
// Every test ends the program with SIGTERM, which would kill it before
// LeakSanitizer's check at exit ever runs. Here SIGTERM first runs that check
// (a leak fails the process with LeakSanitizer's report and exit status),
// then ends the process by SIGTERM as before, so that the tests see the same
// end either way. The check runs on a thread of its own, woken through a
// pipe: the handler may interrupt a thread inside the allocator, whose locks
// the check takes.
#include <sanitizer/lsan_interface.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

int wake_fds[2] = {-1, -1};

void on_sigterm(int) {
  const int saved = errno;
  const char byte = 0;
  [[maybe_unused]] const auto written = ::write(wake_fds[1], &byte, 1);
  errno = saved;
}

void* check_then_terminate(void*) {
  char byte;
  while (::read(wake_fds[0], &byte, 1) < 0 && errno == EINTR) {
  }
  __lsan_do_leak_check();
  std::signal(SIGTERM, SIG_DFL);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  std::raise(SIGTERM);
  std::_Exit(128 + SIGTERM);
}

// Before main, while the process has a single thread; a set-up that fails
// leaves SIGTERM as it was.
[[gnu::constructor]] void install_leak_check_on_sigterm() {
  if (::pipe2(wake_fds, O_CLOEXEC) != 0) return;
  // All signals blocked on the checker, so that the kernel delivers SIGTERM
  // to a thread of the program and this one only wakes through the pipe.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_t thread;
  const bool started = pthread_create(&thread, nullptr, check_then_terminate, nullptr) == 0;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!started) return;
  pthread_detach(thread);
  struct sigaction action {};
  action.sa_handler = on_sigterm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace
