#pragma once

// Reader-writer lock that is poisoned when a write guard is released while an
// exception unwinds (a panic inside the critical section). Every later
// acquisition then fails with PoisonError.

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

namespace corvane {

struct PoisonError {};

template <class T>
class PoisonLock {
 public:
  class ReadGuard {
   public:
    const T& operator*() const { return lock_->value_; }
    const T* operator->() const { return &lock_->value_; }

   private:
    friend class PoisonLock;
    explicit ReadGuard(const PoisonLock* lock) : lock_(lock), guard_(lock->mutex_) {}
    const PoisonLock* lock_;
    std::shared_lock<std::shared_mutex> guard_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), exceptions_(other.exceptions_) {}
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (!lock_) return;
      if (std::uncaught_exceptions() > exceptions_) lock_->poisoned_.store(true);
      lock_->mutex_.unlock();
    }
    T& operator*() const { return lock_->value_; }
    T* operator->() const { return &lock_->value_; }

   private:
    friend class PoisonLock;
    explicit WriteGuard(PoisonLock* lock) : lock_(lock), exceptions_(std::uncaught_exceptions()) {
      lock_->mutex_.lock();
    }
    PoisonLock* lock_;
    int exceptions_;
  };

  PoisonLock() = default;
  explicit PoisonLock(T value) : value_(std::move(value)) {}

  std::expected<ReadGuard, PoisonError> read() const {
    ReadGuard guard(this);
    if (poisoned_.load()) return std::unexpected(PoisonError{});
    return guard;
  }

  std::expected<WriteGuard, PoisonError> write() {
    WriteGuard guard(this);
    if (poisoned_.load()) return std::unexpected(PoisonError{});
    return guard;
  }

  bool is_poisoned() const { return poisoned_.load(); }

 private:
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace corvane

template <>
struct fmt::formatter<corvane::PoisonError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const corvane::PoisonError&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format("PoisonError { .. }", ctx);
  }
};
