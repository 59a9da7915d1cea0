#include "corvane/runtime/delay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane/runtime/spawn.hpp"

namespace corvane {

boost::asio::awaitable<void> timer_delay(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  auto [error] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  const bool stopped = is_cancelled(co_await boost::asio::this_coro::cancellation_state);
  co_return !error && !stopped;
}

boost::asio::awaitable<void> Delay::operator()(std::chrono::milliseconds duration) const {
  if (wait_) {
    co_await wait_(duration);
  } else {
    co_await timer_delay(duration);
  }
}

}  // namespace corvane
