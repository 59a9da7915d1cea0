#include "corvane/runtime/blocking_pool.hpp"

#include "corvane/runtime/panic.hpp"

namespace corvane {

BlockingPool::BlockingPool(std::chrono::milliseconds idle_timeout) : idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() { shutdown(); }

BlockingPool& BlockingPool::global() {
  // Never destroyed: jobs may still run while static destructors do.
  static auto* pool = new BlockingPool();
  return *pool;
}

void BlockingPool::spawn(std::function<void()> job, std::source_location where) {
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  jobs_.push_back(Job{std::move(job), where});
  if (idle_ >= jobs_.size()) {
    wake_.notify_one();
    return;
  }
  ++threads_;
  lock.unlock();
  std::thread([this] { worker(); }).detach();
}

void BlockingPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (jobs_.empty() && !stopping_) {
      ++idle_;
      const bool woke = wake_.wait_for(lock, idle_timeout_, [&] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
    }
    if (jobs_.empty() || stopping_) break;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    run_guarded(job.run, job.where);
    job.run = nullptr;
    lock.lock();
  }
  if (--threads_ == 0) all_done_.notify_all();
}

void BlockingPool::shutdown() {
  std::deque<Job> dropped;
  std::unique_lock lock(mutex_);
  stopping_ = true;
  dropped.swap(jobs_);
  wake_.notify_all();
  all_done_.wait(lock, [&] { return threads_ == 0; });
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

}  // namespace corvane
