#include "corvane/runtime/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane::AsyncMutex;

TEST(AsyncMutex, ExcludesAcrossTasksOnManyThreads) {
  constexpr int kTasks = 16;
  constexpr int kRounds = 500;
  asio::thread_pool pool(4);
  AsyncMutex<long> counter(0);
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::atomic<int> finished{0};
  std::promise<void> all_done;
  for (int t = 0; t < kTasks; ++t) {
    // What the coroutine uses is passed as parameters: the lambda object is a temporary.
    asio::co_spawn(
        pool,
        [](AsyncMutex<long>& counter, std::atomic<int>& inside, std::atomic<bool>& overlap, std::atomic<int>& finished,
           std::promise<void>& all_done) -> asio::awaitable<void> {
          for (int i = 0; i < kRounds; ++i) {
            auto guard = co_await counter.lock();
            if (inside.fetch_add(1) != 0) overlap = true;
            const long seen = *guard;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // suspend while holding it
            *guard = seen + 1;
            inside.fetch_sub(1);
          }
          if (finished.fetch_add(1) + 1 == kTasks) all_done.set_value();
        }(counter, inside, overlap, finished, all_done),
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
  }
  ASSERT_EQ(all_done.get_future().wait_for(60s), std::future_status::ready);
  pool.join();
  EXPECT_FALSE(overlap);
  auto guard = counter.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(**guard, long{kTasks} * kRounds);
}

TEST(AsyncMutex, WaitersAreServedInOrderAndAGuardMayBeReleasedOnAnotherThread) {
  asio::io_context ioc;
  AsyncMutex<std::vector<int>> order;
  auto held = order.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(order.try_lock());
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(
        ioc,
        [](AsyncMutex<std::vector<int>>& order, int i) -> asio::awaitable<void> {
          auto guard = co_await order.lock();
          guard->push_back(i);
        }(order, i),
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
  }
  ioc.poll();  // all five now wait
  std::thread([g = std::move(*held)]() mutable { auto released = std::move(g); }).join();
  ioc.run_for(10s);
  auto guard = order.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(**guard, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
