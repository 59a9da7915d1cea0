#include "corvane/runtime/channel.hpp"
#include "kvo_testing/receive_blocking.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using corvane::make_channel;

// Runs `task` on a fresh single-threaded io_context until it finishes (bounded).
template <class T>
std::optional<T> run_task(asio::io_context& ioc, asio::awaitable<T> task, std::chrono::seconds bound = 20s) {
  std::optional<T> result;
  std::exception_ptr error;
  asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result = std::move(value);
  });
  ioc.run_for(bound);
  if (error) std::rethrow_exception(error);
  return result;
}

TEST(Channel, DeliversInOrderAndClosesWithTheLastSender) {
  asio::io_context ioc;
  auto [tx, rx] = make_channel<int>();
  std::optional<corvane::Sender<int>> second(tx);
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(second->send(2));
  EXPECT_TRUE(tx.send(3));
  EXPECT_EQ(rx.queued(), 3u);
  EXPECT_EQ(rx.try_receive(), 1);
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rx.is_closed());  // one sender left
  second.reset();
  EXPECT_FALSE(rx.is_closed());  // closed, but values still queued

  auto got = run_task(ioc, [](corvane::Receiver<int>& rx) -> asio::awaitable<std::vector<std::optional<int>>> {
    std::vector<std::optional<int>> out;
    for (int i = 0; i < 3; ++i) out.push_back(co_await rx.receive());
    co_return out;
  }(rx));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::optional<int>>{2, 3, std::nullopt}));
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(rx.try_receive(), std::nullopt);
}

TEST(Channel, PendingReceiveWakesWhenLastSenderGoes) {
  asio::io_context ioc;
  auto [tx, rx] = make_channel<std::string>();
  std::optional<std::optional<std::string>> got;
  asio::co_spawn(ioc, rx.receive(), [&](std::exception_ptr, std::optional<std::string> v) { got = std::move(v); });
  ioc.poll();
  ASSERT_FALSE(got);  // waiting
  std::thread([tx = std::move(tx)]() mutable { auto gone = std::move(tx); }).join();
  ioc.run_for(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
}

// An executor that shuts down with the wake still queued destroys the waiting
// task, as it does any task of its own; nothing is left suspended.
TEST(Channel, WakeDroppedByAShutDownExecutorTakesItsWaiterAlong) {
  struct Flag {
    bool& destroyed;
    ~Flag() { destroyed = true; }
  };
  bool destroyed = false;
  {
    asio::io_context ioc;
    auto [tx, rx] = make_channel<int>();
    asio::co_spawn(
        ioc,
        [](corvane::Receiver<int> rx, bool& destroyed) -> asio::awaitable<void> {
          Flag flag{destroyed};
          co_await rx.receive();
        }(std::move(rx), destroyed),
        asio::detached);
    ioc.poll();
    { auto gone = std::move(tx); }  // posts the wake, which never runs
    EXPECT_FALSE(destroyed);
  }
  EXPECT_TRUE(destroyed);
}

TEST(Channel, ReceiverGoneRefusesSendsAndDropsQueuedValues) {
  auto [tx, rx] = make_channel<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(7);
  std::weak_ptr<int> watch = value;
  EXPECT_TRUE(tx.send(std::move(value)));
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(watch.expired());  // queued value destroyed with the receiver
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(std::make_shared<int>(8)));
  // Senders made after the receiver went see the same.
  corvane::Sender<std::shared_ptr<int>> copy(tx);
  EXPECT_FALSE(copy.send(nullptr));
}

TEST(Channel, SendersOnForeignThreadsLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  asio::io_context ioc;
  auto [tx, rx] = make_channel<std::pair<int, int>>();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, tx = tx] {
      for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(tx.send({t, i}));
    });
  }
  { auto gone = std::move(tx); }
  auto got = run_task(ioc, [](corvane::Receiver<std::pair<int, int>>& rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> next(kThreads, 0);
    while (auto v = co_await rx.receive()) {
      if (v->second != next[v->first]) co_return std::vector<int>{};  // out of order
      ++next[v->first];
    }
    co_return next;
  }(rx));
  for (auto& t : threads) t.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<int>(kThreads, kPerThread));
}

// A receive that loses a race against a timer in `||` must leave its value in
// the channel for the next receive.
asio::awaitable<std::vector<int>> receive_with_timeouts(corvane::Receiver<int>& rx, int* timeouts) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  std::vector<int> out;
  std::uint32_t spin = 1;
  for (;;) {
    spin = spin * 1103515245u + 12345u;
    timer.expires_after(std::chrono::microseconds((spin >> 16) % 40));
    auto r = co_await (rx.receive() || timer.async_wait(asio::use_awaitable));
    if (r.index() == 1) {
      ++*timeouts;
      continue;
    }
    auto v = std::get<0>(r);
    if (!v) co_return out;
    out.push_back(*v);
  }
}

void expect_no_loss_under_cancellation(auto executor, auto run) {
  constexpr int kValues = 20000;
  auto [tx, rx] = make_channel<int>();
  std::thread producer([tx = std::move(tx), &rx = rx] {
    for (int i = 0; i < kValues; ++i) {
      tx.send(i);
      // Now and then let the queue run dry so that receives wait and race
      // their timers against the next value.
      if (i % 32 == 0) {
        for (int spin = 0; spin < 20000 && rx.queued() > 0; ++spin)
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        std::this_thread::sleep_for(std::chrono::microseconds(i % 61));
      }
    }
  });
  int timeouts = 0;
  std::promise<std::vector<int>> result;
  auto future = result.get_future();
  asio::co_spawn(executor, receive_with_timeouts(rx, &timeouts),
                 [&](std::exception_ptr, std::vector<int> v) { result.set_value(std::move(v)); });
  run(future);
  producer.join();
  ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
  auto got = future.get();
  std::vector<int> expected(kValues);
  for (int i = 0; i < kValues; ++i) expected[i] = i;
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_EQ(got, expected);
  EXPECT_GT(timeouts, 0) << "the race was not exercised";
}

TEST(Channel, CancelledReceiveInOrOperatorLosesNoValue) {
  asio::io_context ioc;
  expect_no_loss_under_cancellation(ioc.get_executor(), [&](auto&) { ioc.run_for(60s); });
}

TEST(Channel, CancelledReceiveOnAStrandOfAPoolLosesNoValue) {
  asio::thread_pool pool(4);
  expect_no_loss_under_cancellation(asio::make_strand(pool), [&](auto& future) {
    future.wait_for(60s);
    pool.stop();
    pool.join();
  });
}

TEST(Channel, CancelledReceiveThenValueArrives) {
  asio::io_context ioc;
  auto [tx, rx] = make_channel<int>();
  auto got = run_task(ioc, [](corvane::Receiver<int>& rx, corvane::Sender<int>& tx) -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    auto r = co_await (rx.receive() || timer.async_wait(asio::use_awaitable));
    if (r.index() != 1) co_return -1;
    tx.send(5);
    auto v = co_await rx.receive();
    co_return v.value_or(-2);
  }(rx, tx));
  EXPECT_EQ(got, 5);
}

TEST(Channel, ReceivingFromTwoReadyChannelsLosesNeitherValue) {
  asio::io_context ioc;
  auto [tx1, rx1] = make_channel<int>();
  auto [tx2, rx2] = make_channel<int>();
  tx1.send(1);
  tx2.send(2);
  auto got =
      run_task(ioc, [](corvane::Receiver<int>& a, corvane::Receiver<int>& b) -> asio::awaitable<std::vector<int>> {
        std::vector<int> out;
        for (int round = 0; round < 2; ++round) {
          auto r = co_await (a.receive() || b.receive());
          out.push_back(r.index() == 0 ? std::get<0>(r).value_or(-1) : std::get<1>(r).value_or(-1));
        }
        co_return out;
      }(rx1, rx2));
  ASSERT_TRUE(got);
  std::sort(got->begin(), got->end());
  EXPECT_EQ(*got, (std::vector<int>{1, 2}));
}

TEST(Channel, ReceiveBlockingWaitsBoundedly) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_EQ(kvo_testing::receive_blocking(rx, 10ms), std::nullopt);  // time-out
  std::thread sender([tx = std::move(tx)] {
    std::this_thread::sleep_for(20ms);
    tx.send(9);
  });
  EXPECT_EQ(kvo_testing::receive_blocking(rx, 10s), 9);
  EXPECT_EQ(kvo_testing::receive_blocking(rx, 10s), std::nullopt);  // closed once the thread's sender is gone
  sender.join();
}

}  // namespace
