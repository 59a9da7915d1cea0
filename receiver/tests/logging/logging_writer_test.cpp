/*
 * Tests NonBlockingWriter, which queues lines for a background thread that writes them to a
 * LineSink, and LogGuard, whose release drains that queue into a file. GateState and GateSink form
 * a sink the test can hold closed: a write blocks until the gate opens and then records the line.
 * Flush counts its calls, notes how many lines came before it, and can be made to fail. One mutex
 * and condition variable guard all of this, so the test can wait for the writer thread to reach a
 * given point.
 */
#include "logging_internal.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kvo_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::LogGuard;
using corvane::log::NonBlockingWriter;
using namespace std::chrono;

// A sink the test can hold shut, and whose writes it can watch.
struct GateState {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = true;
  bool flush_fails = false;
  std::vector<std::string> lines;
  std::size_t flushes = 0;
  std::size_t lines_at_last_flush = 0;
  bool writing = false;  // a write is waiting at the closed gate

  // Waits (bounded) until `done` holds; false on time-out.
  template <class P>
  bool wait(P done, milliseconds bound = seconds(10)) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, bound, done);
  }
  void set_open(bool value) {
    std::lock_guard lock(mutex);
    open = value;
    cv.notify_all();
  }
};

class GateSink : public corvane::log::LineSink {
 public:
  explicit GateSink(std::shared_ptr<GateState> s) : s_(std::move(s)) {}
  // Sets writing before blocking so a test can see the writer thread is stuck here. While waiting
  // for the gate the mutex is released, so set_open can get through.
  void write(std::string_view line) override {
    std::unique_lock lock(s_->mutex);
    s_->writing = true;
    s_->cv.notify_all();
    s_->cv.wait(lock, [&] { return s_->open; });
    s_->writing = false;
    s_->lines.emplace_back(line);
    s_->cv.notify_all();
  }
  corvane::VoidResult flush() override {
    std::lock_guard lock(s_->mutex);
    ++s_->flushes;
    // Records how many lines preceded this flush, which tells a test that a flush came after its
    // last write.
    s_->lines_at_last_flush = s_->lines.size();
    s_->cv.notify_all();
    if (s_->flush_fails) return corvane::fail("disk full");
    return {};
  }

 private:
  std::shared_ptr<GateState> s_;
};

// Gives the lines from up to but not including to, each ending in a newline; for example
// numbered(0, 3) gives "0\n", "1\n" and "2\n".
std::vector<std::string> numbered(std::size_t from, std::size_t to) {
  std::vector<std::string> out;
  for (auto i = from; i < to; ++i) out.push_back(std::to_string(i) + "\n");
  return out;
}

TEST(NonBlockingWriter, WritesInOrderAndFlushesWhenTheQueueRunsEmpty) {
  auto state = std::make_shared<GateState>();
  NonBlockingWriter writer(std::make_unique<GateSink>(state));
  for (const auto& line : numbered(0, 1000)) ASSERT_TRUE(writer.try_write(line));
  // Flushed without any shutdown once everything queued was written.
  ASSERT_TRUE(state->wait([&] { return state->lines_at_last_flush == 1000; }));
  EXPECT_EQ(state->lines, numbered(0, 1000));
}

TEST(NonBlockingWriter, FullQueueDropsLinesWithoutWaiting) {
  auto state = std::make_shared<GateState>();
  state->open = false;
  NonBlockingWriter writer(std::make_unique<GateSink>(state));
  ASSERT_TRUE(writer.try_write("held\n"));
  ASSERT_TRUE(state->wait([&] { return state->writing; }));  // the thread is stuck on the disk

  // The first line is held in the sink, so exactly 128'000 lines must be accepted. The surplus is
  // refused at once instead of blocking the caller.
  const auto lines = numbered(0, NonBlockingWriter::kDefaultCapacity + 10);
  std::size_t accepted = 0;
  for (const auto& line : lines) accepted += writer.try_write(line) ? 1 : 0;
  EXPECT_EQ(accepted, 128'000u);

  state->set_open(true);
  writer.shutdown();
  std::vector<std::string> expected{"held\n"};
  auto kept = numbered(0, 128'000);
  expected.insert(expected.end(), kept.begin(), kept.end());
  std::lock_guard lock(state->mutex);
  // Dropped lines leave no marker behind. The sink sees the held line, then the accepted ones in
  // order.
  EXPECT_EQ(state->lines, expected);
}

TEST(NonBlockingWriter, ShutdownWithoutRoomReportsAndStopsAcceptingLines) {
  auto state = std::make_shared<GateState>();
  state->open = false;
  // With capacity 2, "a" is stuck in the sink, "b" and "c" fill the queue, and "d" is refused.
  NonBlockingWriter writer(std::make_unique<GateSink>(state), 2);
  ASSERT_TRUE(writer.try_write("a\n"));
  ASSERT_TRUE(state->wait([&] { return state->writing; }));
  ASSERT_TRUE(writer.try_write("b\n"));
  ASSERT_TRUE(writer.try_write("c\n"));
  ASSERT_FALSE(writer.try_write("d\n"));

  testing::internal::CaptureStdout();
  writer.shutdown();  // 100 ms for room, then up to 1 s for the stuck thread
  // The time-out is reported on standard output. Afterwards try_write refuses every line.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Failed to send shutdown signal to logging worker. Error: Timeout(..)\n");
  EXPECT_FALSE(writer.try_write("e\n"));

  // Once the disk frees up, the detached thread writes what was queued and ends.
  state->set_open(true);
  // The thread still writes and flushes all three lines that were accepted before shutdown.
  ASSERT_TRUE(state->wait([&] { return state->lines_at_last_flush == 3; }));
  EXPECT_EQ(state->lines, (std::vector<std::string>{"a\n", "b\n", "c\n"}));
}

TEST(NonBlockingWriter, FinalFlushFailureGoesToStandardError) {
  auto state = std::make_shared<GateState>();
  state->flush_fails = true;
  NonBlockingWriter writer(std::make_unique<GateSink>(state));
  ASSERT_TRUE(writer.try_write("x\n"));
  testing::internal::CaptureStderr();
  writer.shutdown();
  // A failing final flush is reported on stderr with the sink's own message.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to flush. Error: disk full\n");
}

using kvo_testing::TempDir;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(LogGuard, ReleaseWritesEverythingQueuedToTheFile) {
  TempDir tmp;
  // current_path is read before the file object is moved into the writer.
  auto file = corvane::log::DailyFileWriter::open(tmp.path(), "r", "log", 15).value();
  const auto path = file->current_path();
  auto writer = std::make_unique<NonBlockingWriter>(std::move(file));
  // The queue handle is kept outside the guard, so lines can be pushed directly and the queue
  // checked after release.
  auto queue = writer->queue();
  std::string expected;
  {
    LogGuard guard(std::make_shared<LogGuard::State>(std::move(writer)));
    // Moving the guard leaves one live release. At the end of the block it writes all 20'000
    // queued lines to the file.
    LogGuard moved = std::move(guard);
    for (const auto& line : numbered(0, 20'000)) {
      ASSERT_TRUE(queue->try_push(line));
      expected += line;
    }
  }
  EXPECT_EQ(read_file(path), expected);
  // Once released, the queue refuses new lines.
  EXPECT_FALSE(queue->try_push("after release\n"));
}

}  // namespace
