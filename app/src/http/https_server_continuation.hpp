#pragma once

// A completion token adapter that marks an operation's handler as the
// continuation of the handler that started it.
//
// Why: a socket write that completes at once (the usual case on loopback) is
// queued by Asio as an immediate completion; an ordinary handler goes to the
// shared queue and wakes another worker thread, which then takes the
// connection's strand, so every body write cost a cross-thread hop. A
// continuation stays in the starting thread's own queue and runs there as soon
// as the current handler returns. Use it only where the starting coroutine
// does nothing but wait for this completion.

#include <type_traits>
#include <utility>

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>

namespace kvo_corvane::https_detail {

template <class Token>
struct as_continuation_t {
  Token token;
};

template <class Token>
as_continuation_t<std::decay_t<Token>> as_continuation(Token&& token) {
  return {std::forward<Token>(token)};
}

template <class Handler>
class continuation_handler {
 public:
  explicit continuation_handler(Handler handler) : handler_(std::move(handler)) {}

  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler_)(std::forward<Args>(args)...);
  }

  Handler handler_;
};

// Found by Asio through argument-dependent lookup.
template <class Handler>
bool asio_handler_is_continuation(continuation_handler<Handler>*) {
  return true;
}

}  // namespace kvo_corvane::https_detail

namespace boost::asio {

template <class Token, class... Signatures>
struct async_result<kvo_corvane::https_detail::as_continuation_t<Token>, Signatures...>
    : async_result<Token, Signatures...> {
  template <class Initiation>
  struct init_wrapper {
    Initiation initiation;

    template <class Handler, class... Args>
    void operator()(Handler&& handler, Args&&... args) {
      std::move(initiation)(
          kvo_corvane::https_detail::continuation_handler<std::decay_t<Handler>>(std::forward<Handler>(handler)),
          std::forward<Args>(args)...);
    }
  };

  template <class Initiation, class RawToken, class... Args>
  static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
    return async_result<Token, Signatures...>::initiate(
        init_wrapper<std::decay_t<Initiation>>{std::forward<Initiation>(initiation)}, std::move(token.token),
        std::forward<Args>(args)...);
  }
};

template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct associator<Associator, kvo_corvane::https_detail::continuation_handler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const kvo_corvane::https_detail::continuation_handler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler_);
  }

  static auto get(const kvo_corvane::https_detail::continuation_handler<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler_, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler_, c);
  }
};

}  // namespace boost::asio
