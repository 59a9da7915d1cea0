#pragma once

// The panic model: a broken invariant of our own, or any exception that
// escapes a task, a thread body or a C callback. The installed hook runs on
// the failing thread, once per panic, before that task or thread ends.

#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>

namespace corvane {

struct PanicInfo {
  std::string file;  // source path as the build recorded it
  unsigned line = 0;
  std::optional<std::string> message;  // absent: the payload was not text
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Replaces the process-wide hook (the previous one is dropped uncalled).
// Without an installed hook a panic is reported on standard error.
void set_panic_hook(PanicHook hook);

// Runs the hook for one panic. Never throws.
void invoke_panic_hook(const PanicInfo& info) noexcept;

// Thrown by panic() after the hook ran, to end the failing task or thread.
// Boundaries catch it without reporting again.
class PanicUnwind : public std::exception {
 public:
  const char* what() const noexcept override { return "panic"; }
};

[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// Reports an exception that reached a task, thread or callback boundary.
// PanicUnwind was already reported and is ignored here.
void report_escaped_exception(std::exception_ptr error, std::source_location where) noexcept;

// Runs `f` at a boundary that must not let an exception out (C callbacks,
// thread bodies): an escaped exception becomes a panic report.
template <class F>
void run_guarded(F&& f, std::source_location where = std::source_location::current()) noexcept {
  try {
    std::forward<F>(f)();
  } catch (...) {
    report_escaped_exception(std::current_exception(), where);
  }
}

}  // namespace corvane
