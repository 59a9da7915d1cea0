#pragma once

// Unbounded multi-producer channel.
//
// - `Sender::send` never blocks and may be called from any thread, foreign C
//   threads included. It returns false (dropping the value) once the receiver
//   is gone.
// - The channel closes when the last `Sender` is destroyed: a waiting or later
//   receive then yields std::nullopt after the queued values are taken.
// - Destroying the `Receiver` drops everything still queued (outside the
//   channel's lock, so values with side effects on destruction are safe).
// - `async_receive` supports per-operation cancellation (terminal, partial,
//   total); a cancelled receive completes with std::nullopt and loses no value.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane {

namespace detail {

template <class T>
struct ChannelState {
  // The executor is kept beside the erased handler: Asio 1.81's
  // any_completion_executor cannot be posted to.
  struct Handler {
    boost::asio::any_completion_handler<void(std::optional<T>)> handler;
    boost::asio::any_io_executor executor;
    explicit operator bool() const { return static_cast<bool>(handler); }
  };

  template <class H>
  static Handler erase(H&& h) {
    boost::asio::any_io_executor ex = boost::asio::get_associated_executor(h, boost::asio::system_executor());
    return Handler{boost::asio::any_completion_handler<void(std::optional<T>)>(std::forward<H>(h)), std::move(ex)};
  }

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::optional<Handler> waiter;
  std::uint64_t waiter_generation = 0;

  bool closed_locked() const { return senders == 0; }

  // Never runs the handler inline: the receiver resumes on its own executor.
  static void complete(Handler handler, std::optional<T> value) {
    auto ex = std::move(handler.executor);
    boost::asio::post(ex, [h = std::move(handler.handler), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
  }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // False when the receiver is gone; the value is then dropped by the caller's scope.
  bool send(T value) const {
    typename detail::ChannelState<T>::Handler handler;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      if (state_->waiter) {
        handler = std::move(*state_->waiter);
        state_->waiter.reset();
      } else {
        state_->queue.push_back(std::move(value));
        state_->ready.notify_one();
        return true;
      }
    }
    detail::ChannelState<T>::complete(std::move(handler), std::optional<T>(std::move(value)));
    return true;
  }

  // True once the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    typename detail::ChannelState<T>::Handler handler;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) {
        state_->ready.notify_all();
        if (state_->waiter) {
          handler = std::move(*state_->waiter);
          state_->waiter.reset();
        }
      }
    }
    if (handler) detail::ChannelState<T>::complete(std::move(handler), std::nullopt);
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Completes with the next value, or std::nullopt when the channel is closed
  // and empty, or when the operation was cancelled. One receive at a time.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_receive(Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(std::optional<T>)>(
        [state = state_](auto handler) {
          using State = detail::ChannelState<T>;
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          std::unique_lock lock(state->mutex);
          if (!state->queue.empty()) {
            std::optional<T> v(std::move(state->queue.front()));
            state->queue.pop_front();
            lock.unlock();
            State::complete(State::erase(std::move(handler)), std::move(v));
            return;
          }
          if (state->closed_locked()) {
            lock.unlock();
            State::complete(State::erase(std::move(handler)), std::nullopt);
            return;
          }
          const auto generation = ++state->waiter_generation;
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<State>(state), generation](boost::asio::cancellation_type) {
              auto s = weak.lock();
              if (!s) return;
              typename State::Handler h;
              {
                std::lock_guard l(s->mutex);
                if (!s->waiter || s->waiter_generation != generation) return;
                h = std::move(*s->waiter);
                s->waiter.reset();
              }
              State::complete(std::move(h), std::nullopt);
            });
          }
          state->waiter.emplace(State::erase(std::move(handler)));
        },
        token);
  }

  boost::asio::awaitable<std::optional<T>> receive() { return async_receive(boost::asio::use_awaitable); }

  // A queued value, without waiting.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return v;
  }

  // Blocks the calling thread; std::nullopt when closed and empty, or on time-out.
  std::optional<T> receive_blocking(std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    std::unique_lock lock(state_->mutex);
    auto ready = [&] { return !state_->queue.empty() || state_->closed_locked(); };
    if (timeout) {
      if (!state_->ready.wait_for(lock, *timeout, ready)) return std::nullopt;
    } else {
      state_->ready.wait(lock, ready);
    }
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return v;
  }

  // Every sender gone and nothing queued.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed_locked() && state_->queue.empty();
  }

  std::size_t queued() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  // Gives up the receiving end now: senders see is_closed(), queued values are dropped.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
      state_->waiter.reset();
    }
    state_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace corvane
