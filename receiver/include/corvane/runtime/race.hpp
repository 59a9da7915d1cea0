#pragma once

// Two awaitables at once on the current executor (a strand: see spawn.hpp).
//
// `race` ends with the first to complete; the other is cancelled and
// awaited. Unlike awaitable_operators' `||`, a winner that throws rethrows
// at once (a panic in a handler must not wait for the other side), and the
// loser's operation_aborted is the expected outcome of its cancellation;
// any other exception of the loser is rethrown. A void awaitable yields
// std::monostate in the result.
//
// `run_both` ends when both have ended; the first failure cancels the other
// and is rethrown as it is (a stop of the task stays operation_aborted).

#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane/runtime/spawn.hpp"

namespace corvane {

template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace race_detail {

template <class T>
boost::asio::awaitable<RaceValue<T>> as_value(boost::asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(task);
  }
}

}  // namespace race_detail

template <class A, class B>
boost::asio::awaitable<std::variant<RaceValue<A>, RaceValue<B>>> race(boost::asio::awaitable<A> a,
                                                                      boost::asio::awaitable<B> b) {
  namespace net = boost::asio;
  using Outcome = std::variant<RaceValue<A>, RaceValue<B>>;
  auto ex = co_await net::this_coro::executor;
  auto [order, ea, ra, eb, rb] = co_await net::experimental::make_parallel_group(
                                     net::co_spawn(ex, race_detail::as_value(std::move(a)), net::deferred),
                                     net::co_spawn(ex, race_detail::as_value(std::move(b)), net::deferred))
                                     .async_wait(net::experimental::wait_for_one(), net::deferred);
  if (order[0] == 0) {
    if (ea) std::rethrow_exception(ea);
    if (eb && !is_operation_aborted(eb)) std::rethrow_exception(eb);
    co_return Outcome(std::in_place_index<0>, std::move(ra));
  }
  if (eb) std::rethrow_exception(eb);
  if (ea && !is_operation_aborted(ea)) std::rethrow_exception(ea);
  co_return Outcome(std::in_place_index<1>, std::move(rb));
}

inline boost::asio::awaitable<void> run_both(boost::asio::awaitable<void> first, boost::asio::awaitable<void> second) {
  namespace net = boost::asio;
  auto ex = co_await net::this_coro::executor;
  auto [order, first_error, second_error] =
      co_await net::experimental::make_parallel_group(net::co_spawn(ex, std::move(first), net::deferred),
                                                      net::co_spawn(ex, std::move(second), net::deferred))
          .async_wait(net::experimental::wait_for_one_error(), net::use_awaitable);
  const std::exception_ptr errors[] = {first_error, second_error};
  for (std::size_t index : order)
    if (errors[index]) std::rethrow_exception(errors[index]);
}

}  // namespace corvane
