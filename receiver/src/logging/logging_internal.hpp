#pragma once

// The pieces init_logging is built from: level and directive parsing, the
// line layout, the daily file writer and the non-blocking writer. Exposed so
// they can be exercised without installing the process-wide facility.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "corvane/logging/logging.hpp"
#include "corvane/runtime/error.hpp"

namespace corvane::log {

// ---- Levels and filters ----------------------------------------------------

enum class LevelFilter : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view kLevelFilterParseError =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\", or a "
    "number 0-5";

// A level word (any ASCII case), a number 0-5 ("+" and leading zeros allowed),
// or the empty text (= error). Fails with kLevelFilterParseError.
std::expected<LevelFilter, std::string> parse_level_filter(std::string_view text);

bool level_passes(LevelFilter filter, Level level);

struct Directive {
  std::optional<std::string> target;  // absent: applies to every target
  LevelFilter level = LevelFilter::Trace;
  friend bool operator==(const Directive&, const Directive&) = default;
};

// "level", "target" or "target=level"; the error is the reason the piece is not a directive.
std::expected<Directive, std::string> parse_directive(std::string_view piece);

class TargetFilter {
 public:
  explicit TargetFilter(std::vector<Directive> directives);
  static TargetFilter everything(LevelFilter level) { return TargetFilter({Directive{std::nullopt, level}}); }

  // Judged by the directive with the longest matching target prefix (a later
  // directive wins over an equal one); no matching directive: dropped.
  bool enabled(Level level, std::string_view target) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

struct IgnoredDirective {
  std::string piece;
  std::string reason;
};

// The filter from the KVO_LOG value: its valid directives when there is at
// least one, else `configured` for every target. Invalid pieces are returned
// for reporting.
TargetFilter build_filter(LevelFilter configured, std::string_view directives, std::vector<IgnoredDirective>* ignored);

// ---- Line layout -----------------------------------------------------------

// Process-unique number of the calling thread, assigned on its first call (1, 2, ...).
std::uint64_t current_thread_number();

// One complete line, line feed included.
std::string format_line(std::chrono::system_clock::time_point now, Level level, std::uint64_t thread_number,
                        std::string_view target, std::string_view message, bool colour);

// ---- Output ----------------------------------------------------------------

// Writes all of `text` to a file descriptor (standard output: 1, error: 2);
// failures are ignored, since there is nowhere left to report them.
void write_all(int fd, std::string_view text) noexcept;

// Where the writer thread puts lines. Used from one thread at a time.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void write(std::string_view line) = 0;
  virtual VoidResult flush() = 0;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

// One file per UTC day, "<prefix>.YYYY-MM-DD.<suffix>" in `directory`; at
// the first line of a new day the oldest files of exactly that form (a real
// date, nothing before or after) are pruned so that `max_files` remain
// including the new one. Other files in the directory are never touched.
class DailyFileWriter : public LineSink {
 public:
  // Opens (appending, creating) the file of the clock's current day; fails with
  // "failed to create log directory: {}" or "failed to create initial log file: {}".
  static Result<std::unique_ptr<DailyFileWriter>> open(std::filesystem::path directory, std::string prefix,
                                                       std::string suffix, std::uint64_t max_files,
                                                       Clock clock = &std::chrono::system_clock::now);
  ~DailyFileWriter() override;
  DailyFileWriter(const DailyFileWriter&) = delete;
  DailyFileWriter& operator=(const DailyFileWriter&) = delete;

  void write(std::string_view line) override;
  VoidResult flush() override;

  const std::filesystem::path& current_path() const { return path_; }

  static std::string file_name(std::string_view prefix, std::string_view suffix,
                               std::chrono::system_clock::time_point day);

 private:
  DailyFileWriter(std::filesystem::path directory, std::string prefix, std::string suffix, std::uint64_t max_files,
                  Clock clock);
  void roll_over(std::chrono::system_clock::time_point now);
  void prune() const;
  VoidResult write_out();

  std::filesystem::path directory_;
  std::string prefix_;
  std::string suffix_;
  std::uint64_t max_files_;
  Clock clock_;
  int fd_ = -1;
  std::filesystem::path path_;
  std::chrono::system_clock::time_point next_day_;
  std::string buffer_;
};

// Bounded hand-over between logging threads and the writer thread.
class LineQueue {
 public:
  explicit LineQueue(std::size_t capacity) : capacity_(capacity) {}

  // Never waits: false (line dropped) when full or shut down.
  bool try_push(std::string line);

 private:
  friend class NonBlockingWriter;
  struct Item {
    std::string line;
    bool shutdown = false;
  };
  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<Item> items_;
  std::size_t capacity_;
  bool closed_ = false;       // no more lines accepted
  bool worker_gone_ = false;  // the writer thread has ended
};

// One writer thread that empties a LineQueue into a sink in queue order and
// flushes whenever the queue runs empty.
class NonBlockingWriter {
 public:
  static constexpr std::size_t kDefaultCapacity = 128'000;
  static constexpr std::chrono::milliseconds kShutdownEnqueueTimeout{100};
  static constexpr std::chrono::milliseconds kShutdownJoinTimeout{1000};

  // Starts the writer thread; failing to start it is a panic.
  explicit NonBlockingWriter(std::unique_ptr<LineSink> sink, std::size_t capacity = kDefaultCapacity);
  ~NonBlockingWriter();
  NonBlockingWriter(const NonBlockingWriter&) = delete;
  NonBlockingWriter& operator=(const NonBlockingWriter&) = delete;

  const std::shared_ptr<LineQueue>& queue() const { return queue_; }
  bool try_write(std::string line) { return queue_->try_push(std::move(line)); }

  // Hands the shutdown message to the thread (waiting at most 100 ms for room),
  // then waits at most 1 s for it to write what was queued. Idempotent.
  void shutdown() noexcept;

 private:
  struct Shared {
    std::shared_ptr<LineQueue> queue;
    std::unique_ptr<LineSink> sink;
    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;
  };
  static void run(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<LineQueue> queue_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  bool shut_down_ = false;
};

// ---- Records of the libraries ------------------------------------------------

// Target of GLib records that name no log domain.
inline constexpr std::string_view glib_default_target = "glib";

// Makes every GLib log record (structured writer and the older interface's
// default handler) a log event of ours: the domain as the target, error and
// critical as ERROR, warning as WARN, message and info as INFO, debug as
// DEBUG, the other text fields as name=value after the message. GLib still
// aborts after a fatal record. Idempotent; init_logging calls it once the
// facility is installed.
void install_glib_log_bridge();

}  // namespace corvane::log

namespace corvane {

struct LogGuard::State {
  explicit State(std::unique_ptr<log::NonBlockingWriter> w) : writer(std::move(w)) {}
  std::unique_ptr<log::NonBlockingWriter> writer;
};

}  // namespace corvane
