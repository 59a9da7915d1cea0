#include "sample_arrivals.hpp"

namespace corvane::streaming_session_detail {

std::shared_ptr<SampleArrivals> SampleArrivals::attach(GstAppSink* sink) {
  auto arrivals = std::make_shared<SampleArrivals>();
  GstAppSinkCallbacks callbacks{};
  callbacks.eos = &SampleArrivals::on_eos;
  callbacks.new_sample = &SampleArrivals::on_new_sample;
  gst_app_sink_set_callbacks(sink, &callbacks, new std::shared_ptr<SampleArrivals>(arrivals),
                             [](gpointer data) { delete static_cast<std::shared_ptr<SampleArrivals>*>(data); });
  return arrivals;
}

GstFlowReturn SampleArrivals::on_new_sample(GstAppSink*, gpointer data) {
  (*static_cast<std::shared_ptr<SampleArrivals>*>(data))->arrived();
  return GST_FLOW_OK;
}

void SampleArrivals::on_eos(GstAppSink*, gpointer data) {
  (*static_cast<std::shared_ptr<SampleArrivals>*>(data))->end();
}

// Per sample on the streaming thread: the lock is taken only for a waiter
// whose count was reached. Both sides are sequentially consistent, so either
// this load sees the waiter's `wanted_` or the waiter's check sees this count.
void SampleArrivals::arrived() {
  if (count_.fetch_add(1) + 1 < wanted_.load()) return;
  { std::lock_guard lock(mutex_); }  // the waiter is in its wait, or has not checked yet
  woken_.notify_one();
}

std::uint64_t SampleArrivals::count() const { return count_.load(); }

void SampleArrivals::wait_until(std::uint64_t target, Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  wanted_.store(target);
  woken_.wait_until(lock, deadline, [&] { return ended_ || count_.load() >= target; });
  wanted_.store(UINT64_MAX);
}

void SampleArrivals::end() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  woken_.notify_all();
}

}  // namespace corvane::streaming_session_detail
