#include "corvane/runtime/panic_handler.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "corvane/runtime/spawn.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane::PanicInfo;

// Every case leaves the default report installed again.
class PanicHandler : public testing::Test {
 protected:
  void TearDown() override { corvane::set_panic_hook({}); }

  // Spawns receive_panic and runs it until it waits (the hook is installed).
  void start() {
    asio::co_spawn(ioc_, corvane::receive_panic(), [this](std::exception_ptr e, std::string text) {
      if (!e) result_ = std::move(text);
    });
    ioc_.poll();
    ASSERT_FALSE(result_);
  }
  std::optional<std::string> finish() {
    ioc_.run_for(10s);
    return result_;
  }

  asio::io_context ioc_;
  std::optional<std::string> result_;
};

void panic_on_thread(std::string message, std::source_location where) {
  std::thread([&] {
    try {
      corvane::panic(message, where);
    } catch (const corvane::PanicUnwind&) {
    }
  }).join();
}

TEST_F(PanicHandler, FormatsLocationAndPayload) {
  const std::vector<std::pair<PanicInfo, std::string>> cases{
      {{"src/example", 12, "boom"}, "Application panic occurred at src/example:12: boom"},
      {{"src/example", 12, std::nullopt}, "Application panic occurred at src/example:12: <non-string panic payload>"},
      {{"/abs/path/x.cpp", 3, ""}, "Application panic occurred at /abs/path/x.cpp:3: "},
  };
  auto [tx, rx] = corvane::make_channel<std::string>();
  for (const auto& [info, text] : cases) {
    corvane::handle_panic(tx, info);
    EXPECT_EQ(rx.try_receive(), text);
  }
  rx.close();
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  corvane::handle_panic(tx, {"a", 1, "dropped"});  // closed channel: silently dropped
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(PanicHandler, FirstPanicOnAnyThreadIsTheResultAndLaterOnesAreSilent) {
  start();
  const auto where = std::source_location::current();
  panic_on_thread("boom", where);
  EXPECT_EQ(finish(), fmt::format("Application panic occurred at {}:{}: boom", where.file_name(), where.line()));

  // An escaped non-text exception afterwards: neither printed nor queued anywhere.
  testing::internal::CaptureStderr();
  corvane::report_escaped_exception(std::make_exception_ptr(42), std::source_location::current());
  panic_on_thread("later", where);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(PanicHandler, EscapedTaskExceptionWithoutTextIsReported) {
  start();
  asio::io_context other;
  const unsigned line = __LINE__ + 1;
  corvane::spawn(other.get_executor(), []() -> asio::awaitable<void> {
    throw 42;
    co_return;
  }());
  other.run_for(10s);
  const auto text = finish();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, fmt::format("Application panic occurred at {}:{}: <non-string panic payload>", __FILE__, line));
}

TEST_F(PanicHandler, ConcurrentPanicsYieldExactlyOneText) {
  start();
  std::latch go(2);
  auto racer = [&](std::string message) {
    go.arrive_and_wait();
    try {
      corvane::panic(std::move(message));
    } catch (const corvane::PanicUnwind&) {
    }
  };
  testing::internal::CaptureStderr();
  std::thread a(racer, "from a"), b(racer, "from b");
  a.join();
  b.join();
  const auto text = finish();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with(": from a") || text->ends_with(": from b")) << *text;
}

TEST_F(PanicHandler, ReplacedHookEndsTheTask) {
  start();
  corvane::set_panic_hook([](const PanicInfo&) {});
  EXPECT_EQ(finish(), "Panic received ended");
}

TEST_F(PanicHandler, CancelledTaskDropsLaterPanicsSilently) {
  using namespace asio::experimental::awaitable_operators;
  bool timer_won = false;
  asio::co_spawn(
      ioc_,
      [](bool& timer_won) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
        auto r = co_await (corvane::receive_panic() || timer.async_wait(asio::use_awaitable));
        timer_won = r.index() == 1;
      }(timer_won),
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ioc_.run_for(10s);
  EXPECT_TRUE(timer_won);
  testing::internal::CaptureStderr();
  panic_on_thread("nobody listens", std::source_location::current());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
