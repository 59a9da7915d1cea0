/*
 * Tests DailyFileWriter, which appends to a file named prefix.YYYY-MM-DD.suffix for the current
 * UTC day. It switches to a new file at the first write after midnight and, at that change of day,
 * deletes its own oldest files beyond a maximum count. Time comes from an injected Clock, and
 * FakeClock lets each test move it, so a day change happens exactly when the test wants. Open
 * failures come back as error results. Failures after opening are printed to standard error while
 * writing goes on. Tests call flush before reading files back.
 */
#include "logging_internal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "kvo_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::log::DailyFileWriter;
using namespace std::chrono;

using kvo_testing::TempDir;

// Reads the whole file as raw bytes, giving an empty string if it cannot be opened.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates or truncates a file with fixed content, so it exists with a creation time of now.
void touch(const fs::path& path) { std::ofstream(path, std::ios::binary) << "old\n"; }

// Sorted, because directory iteration order is unspecified and the comparisons need a fixed order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The writer's time source; the test moves it.
struct FakeClock {
  system_clock::time_point now;
  corvane::log::Clock clock() {
    // The lambda captures this: the FakeClock must outlive the writer, and later assignments to
    // now are seen on the next call.
    return [this] { return now; };
  }
};

constexpr auto kDay = sys_days{year{2025} / 11 / 12};

TEST(DailyFileName, PrefixUtcDateSuffix) {
  // Worked example: a prefix of receiver.log with suffix log on 2025-11-12 at 09:00 gives
  // receiver.log.2025-11-12.log.
  EXPECT_EQ(DailyFileWriter::file_name("receiver.log", "log", kDay + hours{9}), "receiver.log.2025-11-12.log");
  // The last nanosecond before midnight still belongs to the 12th; exact midnight belongs to the
  // 13th; a leap day is formatted normally.
  EXPECT_EQ(DailyFileWriter::file_name("r", "log", kDay + hours{24} - nanoseconds{1}), "r.2025-11-12.log");
  EXPECT_EQ(DailyFileWriter::file_name("r", "log", kDay + hours{24}), "r.2025-11-13.log");
  EXPECT_EQ(DailyFileWriter::file_name("r", "log", sys_days{year{2024} / 2 / 29}), "r.2024-02-29.log");
}

TEST(DailyFileWriter, OpensTodaysFileCreatingTheDirectoryAndAppends) {
  TempDir tmp;
  FakeClock clock{kDay + hours{9}};
  const auto dir = tmp.path() / "a" / "b";
  {
    auto writer = DailyFileWriter::open(dir, "receiver.log", "log", 15, clock.clock());
    ASSERT_TRUE(writer.has_value()) << writer.error().message();
    EXPECT_EQ((*writer)->current_path(), dir / "receiver.log.2025-11-12.log");
    (*writer)->write("one\n");
  }
  {
    // Opening the same day's file again appends to it, so "one" written earlier is kept before
    // "two".
    auto writer = DailyFileWriter::open(dir, "receiver.log", "log", 15, clock.clock());
    ASSERT_TRUE(writer.has_value());
    (*writer)->write("two\n");
    ASSERT_TRUE((*writer)->flush().has_value());
    EXPECT_EQ(read_file(dir / "receiver.log.2025-11-12.log"), "one\ntwo\n");
  }
}

TEST(DailyFileWriter, OpenFailuresCarryTheSystemText) {
  TempDir tmp;
  FakeClock clock{kDay};
  // A directory takes today's file name, so creating the initial file fails.
  fs::create_directory(tmp.path() / "receiver.log.2025-11-12.log");
  auto is_dir = DailyFileWriter::open(tmp.path(), "receiver.log", "log", 15, clock.clock());
  ASSERT_FALSE(is_dir.has_value());
  EXPECT_EQ(is_dir.error().message(), "failed to create initial log file: Is a directory (os error 21)");

  touch(tmp.path() / "plain");
  // A path below a regular file cannot be created as a directory.
  auto not_dir = DailyFileWriter::open(tmp.path() / "plain" / "sub", "receiver.log", "log", 15, clock.clock());
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error().message(), "failed to create log directory: Not a directory (os error 20)");
}

TEST(DailyFileWriter, SwitchesFileAtTheFirstLineAfterUtcMidnight) {
  TempDir tmp;
  FakeClock clock{kDay + hours{23}};
  auto writer = DailyFileWriter::open(tmp.path(), "r", "log", 15, clock.clock()).value();
  writer->write("a\n");
  clock.now = kDay + hours{24} - microseconds{1};
  writer->write("b\n");
  clock.now = kDay + hours{24};
  // Advancing the clock alone changes nothing; the switch happens only at the next write.
  EXPECT_EQ(writer->current_path(), tmp.path() / "r.2025-11-12.log");  // nothing written yet at midnight
  writer->write("c\n");
  EXPECT_EQ(writer->current_path(), tmp.path() / "r.2025-11-13.log");
  // Three days later the writer goes straight to 2025-11-15, and no file is made for the 14th.
  clock.now = kDay + days{3} + hours{5};  // a gap of days: straight to the current day
  writer->write("d\n");
  ASSERT_TRUE(writer->flush().has_value());
  EXPECT_EQ(read_file(tmp.path() / "r.2025-11-12.log"), "a\nb\n");
  EXPECT_EQ(read_file(tmp.path() / "r.2025-11-13.log"), "c\n");
  EXPECT_EQ(read_file(tmp.path() / "r.2025-11-15.log"), "d\n");
}

TEST(DailyFileWriter, PrunesOldestByCreationTimeAtChangeOfDay) {
  // Created in this order, so creation order differs from name order; the
  // writer's own 2025-11-12 file is created last.
  const std::vector<std::string> older{"r.log.2025-11-09.log", "r.log.2025-11-01.log", "r.log.2025-11-05.log",
                                       "r.log.2025-11-03.log"};
  const std::string current = "r.log.2025-11-12.log";
  const std::string next = "r.log.2025-11-13.log";
  // Never counted: other prefix or suffix, a directory and a symlink.
  const std::vector<std::string> ignored{"other.2025-11-01.log", "r.log.2025-11-02.txt", "r.log.2025-10-30.log",
                                         "r.log.2025-10-31.log"};
  struct Case {
    std::uint64_t max_files;
    std::vector<std::string> survivors;  // of older + current
  };
  // The new 2025-11-13 file is always kept and counts toward max_files, and the rest are kept
  // newest-created first. With 3, only 2025-11-03, the last older file created, and current
  // remain. With 6, all four older files plus current fit. With 1 or 0, only the new file remains.
  const std::vector<Case> cases{
      {3, {"r.log.2025-11-03.log", current}},
      {5, {"r.log.2025-11-01.log", "r.log.2025-11-05.log", "r.log.2025-11-03.log", current}},
      {6, {"r.log.2025-11-09.log", "r.log.2025-11-01.log", "r.log.2025-11-05.log", "r.log.2025-11-03.log", current}},
      {1, {}},
      {0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_files);
    TempDir tmp;
    touch(tmp.path() / "other.2025-11-01.log");
    touch(tmp.path() / "r.log.2025-11-02.txt");
    // A directory with a matching name is never counted or removed.
    fs::create_directory(tmp.path() / "r.log.2025-10-30.log");
    for (const auto& name : older) {
      touch(tmp.path() / name);
      // File times come from a coarse kernel clock: keep them well apart.
      std::this_thread::sleep_for(milliseconds(30));
    }
    // A symlink with a matching name is not counted, and its target survives or goes by its own
    // rank.
    fs::create_symlink(tmp.path() / older.front(), tmp.path() / "r.log.2025-10-31.log");
    FakeClock clock{kDay + hours{12}};
    auto writer = DailyFileWriter::open(tmp.path(), "r.log", "log", c.max_files, clock.clock()).value();
    writer->write("today\n");
    // The first write after this midnight switches files and triggers pruning.
    clock.now = kDay + days{1};
    writer->write("tomorrow\n");
    ASSERT_TRUE(writer->flush().has_value());

    std::vector<std::string> expected = c.survivors;
    expected.insert(expected.end(), ignored.begin(), ignored.end());
    expected.push_back(next);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(tmp.path()), expected);
    EXPECT_EQ(read_file(tmp.path() / next), "tomorrow\n");
  }
}

// Files that only look like ours (someone else's log, a renamed copy, a
// date that is not one) survive even a number kept of 1, which deletes every
// file of the writer's own.
TEST(DailyFileWriter, PruningLeavesNeighbouringNamesAlone) {
  struct Case {
    std::string prefix;
    std::vector<std::string> ours;
    std::vector<std::string> neighbours;
  };
  // 2025-02-29 and month 13 are not real dates and are left alone, while 2024-02-29 is a real leap
  // day and counts as the writer's own file.
  const std::vector<Case> cases{
      {"receiver.log",
       {"receiver.log.2025-11-01.log", "receiver.log.2024-02-29.log"},
       {"receiver.log", "receiver.log.log", "receiver.log.old.log", "receiver.log.2025-11-01.log.log",
        "old.receiver.log.2025-11-01.log", "receiver.log.2025-11-1.log", "receiver.log.2025-11-011.log",
        "receiver.log.2025-13-01.log", "receiver.log.2025-02-29.log", "receiver.log.2025-11-00.log",
        "receiver.log.2025_11_01.log", "receiver.log-2025-11-01.log", "receiver.log.2025-11-01-log",
        "receiver.log.+025-11-01.log", "receiver.log.2025-11-01.LOG"}},
      {"kvo", {"kvo.2025-10-31.log"}, {"kvo-install.log", "kvo.log", "kvo.2025-10-31.log~", "kvo2025-10-31.log"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    TempDir tmp;
    for (const auto& name : c.ours) touch(tmp.path() / name);
    for (const auto& name : c.neighbours) touch(tmp.path() / name);
    FakeClock clock{kDay + hours{12}};
    // Keeping 1 file means only the new day's file survives among the writer's own files.
    auto writer = DailyFileWriter::open(tmp.path(), c.prefix, "log", 1, clock.clock()).value();
    writer->write("today\n");
    clock.now = kDay + days{1};
    writer->write("tomorrow\n");
    ASSERT_TRUE(writer->flush().has_value());

    std::vector<std::string> expected = c.neighbours;
    expected.push_back(c.prefix + ".2025-11-13.log");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(tmp.path()), expected);
  }
}

TEST(DailyFileWriter, NoPruningWithinADay) {
  TempDir tmp;
  for (const auto* name : {"r.2025-11-01.log", "r.2025-11-02.log", "r.2025-11-03.log"}) touch(tmp.path() / name);
  FakeClock clock{kDay};
  auto writer = DailyFileWriter::open(tmp.path(), "r", "log", 1, clock.clock()).value();
  // Still the same UTC day, so no file switch and no pruning even with a limit of 1.
  clock.now = kDay + hours{24} - nanoseconds{1};
  writer->write("x\n");
  ASSERT_TRUE(writer->flush().has_value());
  // The three old files plus today's file.
  EXPECT_EQ(names_in(tmp.path()).size(), 4u);
}

TEST(DailyFileWriter, RunningFailuresGoToStandardErrorAndLoggingGoesOn) {
  TempDir tmp;
  FakeClock clock{kDay};
  const auto dir = tmp.path() / "logs";
  auto writer = DailyFileWriter::open(dir, "r", "log", 15, clock.clock()).value();
  writer->write("day one\n");

  // The next day's name is taken by a directory: lines stay in the old file.
  fs::create_directory(dir / "r.2025-11-13.log");
  clock.now = kDay + days{1};
  testing::internal::CaptureStderr();
  writer->write("still day one file\n");
  // The failure is reported once on standard error, and the line goes to the current file instead.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Couldn't create writer for logs: Is a directory (os error 21)\n");
  ASSERT_TRUE(writer->flush().has_value());
  // Lines from before and after the failed switch end up together in the day-one file.
  EXPECT_EQ(read_file(dir / "r.2025-11-12.log"), "day one\nstill day one file\n");

  // The directory vanished: listing fails, the new file is opened after creating it again.
  fs::remove_all(dir);
  clock.now = kDay + days{2};
  testing::internal::CaptureStderr();
  writer->write("day three\n");
  // The listing error is reported, yet the directory is created again and the new day's file
  // opens.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error reading the log directory/files: No such file or directory (os error 2)\n");
  ASSERT_TRUE(writer->flush().has_value());
  EXPECT_EQ(read_file(dir / "r.2025-11-14.log"), "day three\n");
}

}  // namespace
