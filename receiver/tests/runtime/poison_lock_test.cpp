#include "corvane/runtime/poison_lock.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using corvane::PoisonLock;
using namespace std::chrono_literals;

TEST(PoisonLock, ExceptionThroughWriteGuardPoisonsEveryLaterAcquisition) {
  PoisonLock<int> lock(1);
  try {
    auto guard = lock.write();
    ASSERT_TRUE(guard);
    **guard = 2;
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.is_poisoned());
  EXPECT_FALSE(lock.read());
  EXPECT_FALSE(lock.write());
  EXPECT_EQ(fmt::format("{}", lock.read().error()), "PoisonError { .. }");
  // The failed acquisitions released the lock: another thread is not blocked.
  auto other = std::async(std::launch::async, [&] { return lock.write().has_value(); });
  ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(other.get());
}

TEST(PoisonLock, ReadGuardsAndCaughtExceptionsDoNotPoison) {
  PoisonLock<std::string> lock("v");
  try {
    auto guard = lock.read();
    ASSERT_TRUE(guard);
    throw std::runtime_error("while reading");
  } catch (const std::runtime_error&) {
  }
  {
    auto guard = lock.write();
    ASSERT_TRUE(guard);
    try {
      throw std::runtime_error("handled inside the critical section");
    } catch (const std::runtime_error&) {
    }
    **guard = "w";
  }
  EXPECT_FALSE(lock.is_poisoned());
  auto guard = lock.read();
  ASSERT_TRUE(guard);
  EXPECT_EQ(**guard, "w");
}

// A write guard taken and released normally inside a destructor that runs
// during unwinding: only an exception that starts after the guard was taken counts.
TEST(PoisonLock, GuardTakenDuringUnwindingPoisonsOnlyForItsOwnException) {
  PoisonLock<int> lock(0);
  struct WritesOnUnwind {
    PoisonLock<int>& lock;
    ~WritesOnUnwind() {
      auto guard = lock.write();
      if (guard) **guard = 5;
    }
  };
  try {
    WritesOnUnwind w{lock};
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock.is_poisoned());
  EXPECT_EQ(**lock.read(), 5);
}

TEST(PoisonLock, ReadersShareWritersExclude) {
  PoisonLock<int> lock(0);
  auto first = lock.read();
  ASSERT_TRUE(first);
  auto second_reader = std::async(std::launch::async, [&] { return lock.read().has_value(); });
  ASSERT_EQ(second_reader.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(second_reader.get());

  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    auto guard = lock.write();
    wrote = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(wrote);  // still waiting for the reader
  { auto release = std::move(first); }
  writer.join();
  EXPECT_TRUE(wrote);
}

}  // namespace
