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

void SampleArrivals::arrived() {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    wake = ++count_ >= wanted_;
  }
  if (wake) woken_.notify_one();
}

std::uint64_t SampleArrivals::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void SampleArrivals::wait_until(std::uint64_t target, Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  wanted_ = target;
  woken_.wait_until(lock, deadline, [&] { return ended_ || count_ >= target; });
  wanted_ = UINT64_MAX;
}

void SampleArrivals::end() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  woken_.notify_all();
}

}  // namespace corvane::streaming_session_detail
