#include "corvane/runtime/platform.hpp"

#include <sched.h>

#include <thread>

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

TEST(ProcessorsOfQuota, RoundsUpAndSeesNoLimit) {
  struct Case {
    const char* text;
    std::optional<unsigned> processors;
  };
  const Case cases[] = {
      {"max 100000\n", std::nullopt},
      {"200000 100000\n", 2u},
      {"150000 100000", 2u},
      {"50000 100000\n", 1u},
      {"-1 100000\n", std::nullopt},  // cgroup v1: no quota
      {"", std::nullopt},
      {"100000", std::nullopt},
      {"abc 100000", std::nullopt},
      {"100000 0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(processors_of_quota(c.text), c.processors) << c.text;
}

// The affinity mask is the calling thread's: narrowed on a thread of its own.
TEST(UsableProcessors, FollowsTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const unsigned everywhere = usable_processors();
  EXPECT_GE(everywhere, 1u);
  EXPECT_LE(everywhere, static_cast<unsigned>(CPU_COUNT(&all)));

  unsigned on_one = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &all)) continue;
      CPU_SET(cpu, &one);
      break;
    }
    if (sched_setaffinity(0, sizeof one, &one) == 0) on_one = usable_processors();
  }).join();
  EXPECT_EQ(on_one, 1u);
}

}  // namespace
}  // namespace corvane::platform
