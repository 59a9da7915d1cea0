// The non-blocking writer: logging threads only ever touch the bounded queue;
// the disk is written by the one writer thread.
#include "logging_internal.hpp"

#include <pthread.h>

#include <system_error>

#include <fmt/format.h>

#include "corvane/runtime/panic.hpp"

namespace corvane::log {

bool LineQueue::try_push(std::string line) {
  std::lock_guard lock(mutex_);
  if (closed_ || worker_gone_ || items_.size() >= capacity_) return false;
  items_.push_back(Item{std::move(line), false});
  not_empty_.notify_one();
  return true;
}

NonBlockingWriter::NonBlockingWriter(std::unique_ptr<LineSink> sink, std::size_t capacity)
    : queue_(std::make_shared<LineQueue>(capacity)), shared_(std::make_shared<Shared>()) {
  shared_->queue = queue_;
  shared_->sink = std::move(sink);
  try {
    thread_ = std::thread([shared = shared_] { run(shared); });
  } catch (const std::system_error& e) {
    panic(fmt::format("failed to spawn the log writer thread: {}", e.what()));
  }
}

NonBlockingWriter::~NonBlockingWriter() { shutdown(); }

void NonBlockingWriter::run(const std::shared_ptr<Shared>& shared) {
  ::pthread_setname_np(::pthread_self(), "kvo-log-writer");
  LineQueue& q = *shared->queue;
  run_guarded([&] {
    std::deque<LineQueue::Item> batch;
    std::unique_lock lock(q.mutex_);
    for (;;) {
      if (q.items_.empty()) {
        if (q.closed_) return;  // shutdown without room for its message: what was queued is written
        lock.unlock();
        (void)shared->sink->flush();
        lock.lock();
        q.not_empty_.wait(lock, [&] { return !q.items_.empty() || q.closed_; });
        continue;
      }
      batch.swap(q.items_);
      q.not_full_.notify_all();
      lock.unlock();
      for (auto& item : batch) {
        if (item.shutdown) return;
        shared->sink->write(item.line);
      }
      batch.clear();
      lock.lock();
    }
  });
  {
    std::lock_guard lock(q.mutex_);
    q.worker_gone_ = true;
    q.items_.clear();
    q.not_full_.notify_all();
  }
  run_guarded([&] {
    if (auto flushed = shared->sink->flush(); !flushed)
      write_all(2, fmt::format("Failed to flush. Error: {}\n", flushed.error().message()));
  });
  std::lock_guard lock(shared->done_mutex);
  shared->done = true;
  shared->done_cv.notify_all();
}

void NonBlockingWriter::shutdown() noexcept {
  if (shut_down_) return;
  shut_down_ = true;
  LineQueue& q = *queue_;
  std::string_view failure;
  {
    std::unique_lock lock(q.mutex_);
    const bool room = q.not_full_.wait_for(lock, kShutdownEnqueueTimeout,
                                           [&] { return q.items_.size() < q.capacity_ || q.worker_gone_; });
    if (q.worker_gone_) {
      failure = "Disconnected(..)";
    } else if (!room) {
      failure = "Timeout(..)";
    } else {
      q.items_.push_back(LineQueue::Item{{}, true});
    }
    // Either way no further line is accepted; without the message the thread
    // stops once the queue is empty.
    q.closed_ = true;
    q.not_empty_.notify_all();
  }
  if (!failure.empty())
    write_all(1, fmt::format("Failed to send shutdown signal to logging worker. Error: {}\n", failure));
  bool done;
  {
    std::unique_lock lock(shared_->done_mutex);
    done = shared_->done_cv.wait_for(lock, kShutdownJoinTimeout, [&] { return shared_->done; });
  }
  if (!thread_.joinable()) return;
  // A thread stuck on the disk keeps its shared state alive on its own.
  if (done) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

}  // namespace corvane::log
