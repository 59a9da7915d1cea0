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
//   total); a cancelled receive completes with std::nullopt and loses no value:
//   a value stays queued until the waiting handler runs on its own executor,
//   so a receive that loses a race in `||` leaves it for the next receive.
//   This needs the receiving task's handlers to run one at a time (a strand,
//   as `spawn` gives every task, or a single-threaded context).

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
  // The executor is kept beside the erased handler: Asio 1.81's (Boost 1.81)
  // any_completion_executor cannot be posted to (seen with 1.81; we found no
  // upstream record of it). Handlers are only ever move-constructed
  // (std::optional::emplace), never move-assigned: Asio 1.81's
  // any_completion_handler move assignment recurses without end
  // (chriskohlhoff/asio issue 1180, fixed in Boost 1.82).
  struct Handler {
    boost::asio::any_completion_handler<void(std::optional<T>)> handler;
    boost::asio::any_io_executor executor;
  };

  template <class H>
  static Handler erase(H&& h) {
    boost::asio::any_io_executor ex = boost::asio::get_associated_executor(h, boost::asio::system_executor());
    return Handler{boost::asio::any_completion_handler<void(std::optional<T>)>(std::forward<H>(h)), std::move(ex)};
  }

  std::mutex mutex;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::optional<Handler> waiter;
  std::uint64_t waiter_generation = 0;
  bool wake_posted = false;

  bool closed_locked() const { return senders == 0; }

  bool waiter_ready_locked() const { return closed_locked() || !queue.empty(); }

  void push_locked(T value) { queue.push_back(std::move(value)); }

  T pop_locked() {
    T value(std::move(queue.front()));
    queue.pop_front();
    return value;
  }

  // Never runs the handler inline: the receiver resumes on its own executor.
  static void complete(Handler handler, std::optional<T> value) {
    auto ex = std::move(handler.executor);
    boost::asio::post(ex,
                      [h = std::move(handler.handler), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
  }

  // Called with the lock held when a value arrived or the channel closed. The
  // value stays queued until the waiter runs on its own executor: a receive
  // cancelled before then (a lost race in `||`) leaves it for the next one.
  void wake_locked(std::optional<boost::asio::any_io_executor>& out) {
    if (!waiter || wake_posted || !waiter_ready_locked()) return;
    wake_posted = true;
    out.emplace(waiter->executor);
  }

  // The posted wake. An executor that shuts down destroys it without running
  // it; the waiter it was for goes with it then, as Asio's own pending
  // handlers do. Kept, the waiter (a suspended task whose frame holds the
  // receiver, and so this state) would be a cycle that nothing frees.
  class Wake {
   public:
    Wake(std::weak_ptr<ChannelState> state, std::uint64_t generation)
        : state_(std::move(state)), generation_(generation) {}
    Wake(Wake&& other) noexcept
        : state_(std::move(other.state_)), generation_(other.generation_), done_(std::exchange(other.done_, true)) {}
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;
    Wake& operator=(Wake&&) = delete;
    ~Wake() {
      if (done_) return;
      if (auto s = state_.lock()) s->take_waiter(generation_);  // destroyed here, unrun
    }
    void operator()() {
      done_ = true;
      if (auto s = state_.lock()) s->deliver(generation_);
    }

   private:
    std::weak_ptr<ChannelState> state_;
    std::uint64_t generation_;
    bool done_ = false;
  };

  static void post_deliver(const std::shared_ptr<ChannelState>& self, boost::asio::any_io_executor ex,
                           std::uint64_t generation) {
    boost::asio::post(ex, Wake(self, generation));
  }

  // The waiter of that generation, taken out; none once it was served or
  // replaced. The caller completes or destroys it outside the lock: its frame
  // may hold this state's receiver.
  std::optional<Handler> take_waiter(std::uint64_t generation) {
    std::optional<Handler> taken;
    std::lock_guard lock(mutex);
    if (!waiter || waiter_generation != generation) return taken;
    taken.emplace(std::move(*waiter));
    waiter.reset();
    wake_posted = false;
    return taken;
  }

  // Runs on the waiter's executor.
  void deliver(std::uint64_t generation) {
    std::optional<Handler> h;
    std::optional<T> value;
    {
      std::lock_guard lock(mutex);
      if (!waiter || waiter_generation != generation) return;  // cancelled or already served
      wake_posted = false;
      if (!waiter_ready_locked()) return;  // taken meanwhile by try_receive: keep waiting
      if (!queue.empty()) value.emplace(pop_locked());
      h.emplace(std::move(*waiter));
      waiter.reset();
    }
    std::move(h->handler)(std::move(value));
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
    std::optional<boost::asio::any_io_executor> wake;
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->push_locked(std::move(value));
      state_->wake_locked(wake);
      generation = state_->waiter_generation;
    }
    if (wake) detail::ChannelState<T>::post_deliver(state_, std::move(*wake), generation);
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
    std::optional<boost::asio::any_io_executor> wake;
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) {
        state_->wake_locked(wake);
        generation = state_->waiter_generation;
      }
    }
    if (wake) detail::ChannelState<T>::post_deliver(state_, std::move(*wake), generation);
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
    return initiate_wait(std::forward<Token>(token));
  }

  boost::asio::awaitable<std::optional<T>> receive() { return async_receive(boost::asio::use_awaitable); }

  // A queued value, without waiting.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    return std::optional<T>(state_->pop_locked());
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
    std::optional<typename detail::ChannelState<T>::Handler> waiter;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
      if (state_->waiter) waiter.emplace(std::move(*state_->waiter));
      state_->waiter.reset();
    }
    state_.reset();
  }

 private:
  template <class Token>
  auto initiate_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(std::optional<T>)>(
        [state = state_](auto handler) {
          using State = detail::ChannelState<T>;
          // The erased handler takes over the handler's cancellation slot and
          // forwards to a slot of its own: that is where ours must go.
          auto erased = State::erase(std::move(handler));
          std::optional<boost::asio::any_io_executor> wake;
          std::uint64_t generation = 0;
          {
            std::lock_guard lock(state->mutex);
            generation = ++state->waiter_generation;
            auto slot = erased.handler.get_cancellation_slot();
            if (slot.is_connected()) {
              slot.assign([weak = std::weak_ptr<State>(state), generation](boost::asio::cancellation_type) {
                auto s = weak.lock();
                if (!s) return;
                if (auto h = s->take_waiter(generation)) State::complete(std::move(*h), std::nullopt);
              });
            }
            state->waiter.emplace(std::move(erased));
            state->wake_posted = false;
            // Even a value that is already here is taken only when the handler
            // runs, so that a receive cancelled in between leaves it queued.
            state->wake_locked(wake);
          }
          if (wake) State::post_deliver(state, std::move(*wake), generation);
        },
        token);
  }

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
