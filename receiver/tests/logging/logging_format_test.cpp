/*
 * Checks format_line, which renders one record as a single line. The line holds a Z-suffixed
 * timestamp cut to microseconds, a five-wide right-aligned level, ThreadId with at least two
 * digits, the target, the message and a newline. When colour is asked for, escape sequences wrap
 * the timestamp, level and target, and the text between them stays identical. It also checks that
 * current_thread_number gives each thread its own stable number.
 */
#include "logging_internal.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

namespace {

using corvane::log::format_line;
using corvane::log::Level;
using namespace std::chrono;

// 2025-11-12T09:15:02.123456789Z
const system_clock::time_point kTime =
    sys_days{year{2025} / 11 / 12} + hours{9} + minutes{15} + seconds{2} + nanoseconds{123'456'789};

// Removes SGR escape sequences (ESC, '[', digits and semicolons, then 'm') so that a coloured line
// can be compared with the plain one.
std::string strip_ansi(const std::string& text) { return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), ""); }

TEST(LogLineLayout, PlainLine) {
  EXPECT_EQ(format_line(kTime, Level::Info, 1, "corvane::logging", "Logging initialized", false),
            "2025-11-12T09:15:02.123456Z  INFO ThreadId(01) corvane::logging: Logging initialized\n");
  // Microseconds are cut off, not rounded; the thread number grows past two digits.
  EXPECT_EQ(
      format_line(sys_days{year{1999} / 1 / 2} + nanoseconds{999'999}, Level::Error, 123, "kvo_corvane", "", false),
      "1999-01-02T00:00:00.000999Z ERROR ThreadId(123) kvo_corvane: \n");
}

TEST(LogLineLayout, LevelsRightAlignedAndColouredOnlyWhenAsked) {
  const std::vector<std::tuple<Level, std::string, std::string>> cases{
      {Level::Error, "ERROR", "\x1b[31m"}, {Level::Warn, " WARN", "\x1b[33m"},  {Level::Info, " INFO", "\x1b[32m"},
      {Level::Debug, "DEBUG", "\x1b[34m"}, {Level::Trace, "TRACE", "\x1b[35m"},
  };
  for (const auto& [level, text, colour] : cases) {
    const auto plain = format_line(kTime, level, 7, "corvane::x", "multi\nline message", false);
    // A newline inside the message is kept as is; it is neither escaped nor indented.
    EXPECT_EQ(plain, "2025-11-12T09:15:02.123456Z " + text + " ThreadId(07) corvane::x: multi\nline message\n");
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);

    const auto coloured = format_line(kTime, level, 7, "corvane::x", "multi\nline message", true);
    EXPECT_EQ(strip_ansi(coloured), plain);
    EXPECT_NE(coloured.find(colour + text + "\x1b[0m"), std::string::npos) << text;
    EXPECT_EQ(coloured.find("\x1b[2m2025-11-12T09:15:02.123456Z\x1b[0m "), 0u);
    EXPECT_NE(coloured.find(" \x1b[2mcorvane::x:\x1b[0m multi"), std::string::npos);
  }
}

TEST(LogLineLayout, ThreadNumbersAreStablePerThreadAndUniqueAcrossThreads) {
  const auto mine = corvane::log::current_thread_number();
  EXPECT_EQ(corvane::log::current_thread_number(), mine);
  std::vector<std::uint64_t> numbers(8);
  std::vector<std::thread> threads;
  for (auto& n : numbers) threads.emplace_back([&n] { n = corvane::log::current_thread_number(); });
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> distinct(numbers.begin(), numbers.end());
  distinct.insert(mine);
  // This thread plus eight others must give nine distinct numbers, and numbering starts at 1.
  EXPECT_EQ(distinct.size(), numbers.size() + 1);
  EXPECT_GE(*distinct.begin(), 1u);
}

}  // namespace
