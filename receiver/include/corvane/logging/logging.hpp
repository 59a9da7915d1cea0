#pragma once

// The process-wide logging facility. Every module logs through the functions
// below with its target (module path) and a fmt template; filtering and line
// layout belong to the installed facility (see init_logging).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corvane/runtime/error.hpp"

namespace corvane {

struct LogConfiguration {
  std::optional<std::string> level;
  std::optional<std::uint64_t> max_files;
  friend bool operator==(const LogConfiguration&, const LogConfiguration&) = default;
};

// Keeps the file writer's thread alive; returned by init_logging only when
// logging goes to files. Destroying it (or release()) hands the writer a
// shutdown message (waiting at most 100 ms to enqueue it), then waits at most
// 1 s for the thread to write what was queued and flush.
class LogGuard {
 public:
  struct State;
  explicit LogGuard(std::shared_ptr<State> state);
  LogGuard(LogGuard&&) noexcept;
  LogGuard& operator=(LogGuard&&) noexcept;
  LogGuard(const LogGuard&) = delete;
  LogGuard& operator=(const LogGuard&) = delete;
  ~LogGuard();

  // Same as destruction; idempotent.
  void release() noexcept;

 private:
  std::shared_ptr<State> state_;
};

// Installs the process-wide logging facility (once per process): the level
// from `config` or the KVO_LOG directives, standard output or daily files
// named after `base_log_file`.
Result<std::optional<LogGuard>> init_logging(const std::optional<LogConfiguration>& config,
                                             const std::optional<std::string>& base_log_file);

namespace log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// What init_logging installs. Implementations must be callable from any thread.
class Facility {
 public:
  virtual ~Facility() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

// Installs the process-wide facility; false when one is already installed.
bool install_facility(std::shared_ptr<Facility> facility);

// True when the installed facility or any live capture wants this event.
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// Where one event goes, decided once: the facility (when its filter lets the
// event through) and the live captures.
struct Route {
  std::shared_ptr<Facility> facility;
  bool capture = false;
  explicit operator bool() const { return facility || capture; }
};
Route route(Level level, std::string_view target);
void deliver(const Route& route, Level level, std::string_view target, std::string_view message);

template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  const Route r = route(level, target);
  if (!r) return;
  deliver(r, level, target, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Trace, target, f, std::forward<Args>(args)...);
}

struct Record {
  Level level;
  std::string target;
  std::string message;
};

// Test support: while alive, records every event of every level and target,
// whether or not a facility is installed or lets it through.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Records whose message contains `needle` (and, when given, with that level / target).
  std::vector<Record> find(std::string_view needle, std::optional<Level> level = std::nullopt,
                           std::optional<std::string_view> target = std::nullopt) const;
  bool contains(std::string_view needle) const { return !find(needle).empty(); }
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace log
}  // namespace corvane
