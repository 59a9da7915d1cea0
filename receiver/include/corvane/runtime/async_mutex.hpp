#pragma once

// Asynchronous mutex around a value: `co_await m.lock()` suspends the task
// (never the thread) until the guard is free. Waiters are served in order.
// A guard may be released on any thread.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane {

template <class T>
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    T& operator*() const { return mutex_->value_; }
    T* operator->() const { return &mutex_->value_; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    void release() {
      if (auto* m = std::exchange(mutex_, nullptr)) m->unlock();
    }
    AsyncMutex* mutex_;
  };

  AsyncMutex() = default;
  explicit AsyncMutex(T value) : value_(std::move(value)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_lock(Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(Guard)>(
        [this](auto handler) {
          std::unique_lock lock(mutex_);
          if (!locked_) {
            locked_ = true;
            lock.unlock();
            complete(erase(std::move(handler)));
            return;
          }
          waiters_.push_back(erase(std::move(handler)));
        },
        token);
  }

  boost::asio::awaitable<Guard> lock() { return async_lock(boost::asio::use_awaitable); }

  std::optional<Guard> try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

 private:
  // The executor is kept beside the erased handler: Asio 1.81's (Boost 1.81)
  // any_completion_executor cannot be posted to. Seen with 1.81; we found no
  // upstream record of it.
  struct Handler {
    boost::asio::any_completion_handler<void(Guard)> handler;
    boost::asio::any_io_executor executor;
  };

  template <class H>
  static Handler erase(H&& h) {
    boost::asio::any_io_executor ex = boost::asio::get_associated_executor(h, boost::asio::system_executor());
    return Handler{boost::asio::any_completion_handler<void(Guard)>(std::forward<H>(h)), std::move(ex)};
  }

  void complete(Handler handler) {
    auto ex = std::move(handler.executor);
    boost::asio::post(ex, [this, h = std::move(handler.handler)]() mutable { std::move(h)(Guard(this)); });
  }

  void unlock() {
    std::unique_lock lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    Handler next = std::move(waiters_.front());
    waiters_.pop_front();
    lock.unlock();
    complete(std::move(next));
  }

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<Handler> waiters_;
  T value_{};
};

}  // namespace corvane
