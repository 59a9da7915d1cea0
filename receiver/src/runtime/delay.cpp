#include "corvane/runtime/delay.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane {

boost::asio::awaitable<void> timer_delay(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> Delay::operator()(std::chrono::milliseconds duration) const {
  if (wait_) {
    co_await wait_(duration);
  } else {
    co_await timer_delay(duration);
  }
}

}  // namespace corvane
