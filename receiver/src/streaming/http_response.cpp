#include "corvane/streaming/http_response.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane {

namespace net = boost::asio;

net::awaitable<void> ResponseBody::hold(std::chrono::steady_clock::time_point, std::size_t) { co_return; }

net::awaitable<void> hold_chunks(Receiver<BodyChunk>& chunks, std::chrono::steady_clock::time_point deadline,
                                 std::size_t bytes) {
  if (deadline <= std::chrono::steady_clock::now()) co_return;
  const auto ex = co_await net::this_coro::executor;
  net::steady_timer timer(ex, deadline);
  // Whichever ends first cancels the other; neither outcome matters. Both
  // are bound to this task's executor: a parallel group gives its operations
  // none, and they would complete on the system executor's threads.
  co_await net::experimental::make_parallel_group(
      timer.async_wait(net::bind_executor(ex, net::deferred)),
      chunks.async_wait_weight(bytes, net::bind_executor(ex, net::deferred)))
      .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
}

}  // namespace corvane
