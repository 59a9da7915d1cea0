// Linked into every fuzz target: an input that keeps the fuzzing thread busy
// for more than KVO_FUZZ_INPUT_CPU_MS of CPU time (default 1000) fails the
// run as a crash, and libFuzzer keeps it as an artifact.
//
// libFuzzer's own -timeout counts wall-clock time, so a fuzzer that shares
// its processors (beside the media tests, at the lowest priority) failed
// inputs that had only waited for a processor. CPU time does not grow while
// the thread waits. The link wraps the target's entry point
// (-Wl,--wrap=LLVMFuzzerTestOneInput): libFuzzer calls the wrapper below,
// which marks the input's start for a watchdog thread and calls the target.
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern "C" int __real_LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

constexpr std::int64_t kIdle = -1;
constexpr std::int64_t kPollNs = 50'000'000;

pthread_t fuzzing_thread;
clockid_t fuzzing_clock;
std::int64_t limit_ns = 1'000'000'000;
// The fuzzing thread's CPU time when its current input began; kIdle between inputs.
std::atomic<std::int64_t> input_start{kIdle};

std::int64_t cpu_now() {
  timespec ts{};
  clock_gettime(fuzzing_clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void say(const char* text) {
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text, std::strlen(text));
}

// No allocation here: libFuzzer counts every malloc of an input run.
void* watch(void*) {
  const timespec poll{0, kPollNs};
  for (;;) {
    nanosleep(&poll, nullptr);
    const std::int64_t start = input_start.load(std::memory_order_acquire);
    if (start == kIdle || cpu_now() - start <= limit_ns) continue;
    char text[128];
    std::snprintf(text, sizeof text, "==input_cpu_limit== ERROR: an input used more than %lld ms of CPU time\n",
                  static_cast<long long>(limit_ns / 1'000'000));
    say(text);
    // On the fuzzing thread, so that its stack shows where the input spins;
    // libFuzzer's handler of the signal saves the input.
    pthread_kill(fuzzing_thread, SIGABRT);
    return nullptr;
  }
}

void start_watch() {
  if (const char* text = std::getenv("KVO_FUZZ_INPUT_CPU_MS"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    errno = 0;
    const long long ms = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || ms <= 0) {
      say("input_cpu_limit: KVO_FUZZ_INPUT_CPU_MS must be a positive number of milliseconds\n");
      std::_Exit(2);
    }
    limit_ns = ms * 1'000'000;
  }
  fuzzing_thread = pthread_self();
  if (pthread_getcpuclockid(fuzzing_thread, &fuzzing_clock) != 0) {
    say("input_cpu_limit: no CPU clock for the fuzzing thread\n");
    std::_Exit(2);
  }
  pthread_t watchdog;
  if (pthread_create(&watchdog, nullptr, watch, nullptr) != 0) {
    say("input_cpu_limit: cannot start its thread\n");
    std::_Exit(2);
  }
  pthread_detach(watchdog);
}

}  // namespace

extern "C" int __wrap_LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::once_flag started;
  std::call_once(started, start_watch);
  input_start.store(cpu_now(), std::memory_order_release);
  const int result = __real_LLVMFuzzerTestOneInput(data, size);
  input_start.store(kIdle, std::memory_order_release);
  return result;
}
