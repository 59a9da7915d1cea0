#include "sample_arrivals.hpp"

#include <span>

#include "corvane/logging/logging.hpp"
#include "corvane/streaming/streaming_session.hpp"

namespace corvane::streaming_session_detail {

namespace {
constexpr std::string_view kTarget = streaming_session_target;
}  // namespace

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

GstPtr<GstSample> pull_sample(GstAppSink* sink, std::chrono::nanoseconds timeout, bool trace) {
  if (trace) log::trace(kTarget, "before app_sink.try_pull_sample");
  auto sample =
      GstPtr<GstSample>::adopt(gst_app_sink_try_pull_sample(sink, static_cast<GstClockTime>(timeout.count())));
  if (trace) log::trace(kTarget, "after app_sink.try_pull_sample");
  return sample;
}

GatheredGroup gather_group(GstAppSink* sink, SampleArrivals& arrivals, GstPtr<GstSample> first,
                           SampleArrivals::Clock::time_point deadline, std::size_t max_bytes, std::size_t reserve,
                           bool trace) {
  GatheredGroup gathered;
  BodyGroup& group = gathered.group;
  group.reserve(reserve);
  auto sample = std::move(first);
  while (sample) {
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    if (trace) {
      if (buffer) log::trace(kTarget, "appsink sample buffer size: {}", gst_buffer_get_size(buffer));
      if (GstCaps* caps = gst_sample_get_caps(sample.get()); caps && gst_caps_get_size(caps) > 0)
        log::trace(kTarget, "Sample media type: {}", gst_structure_get_name(gst_caps_get_structure(caps, 0)));
    }
    GstMapInfo map;
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      if (trace) log::trace(kTarget, "Write to HTTP response");
      group.append(std::span<const std::uint8_t>(map.data, map.size));
      gst_buffer_unmap(buffer, &map);
    }
    if (group.size() >= BodyLimits::group_chunks || group.bytes() >= max_bytes) {
      gathered.cut_short = true;
      break;
    }
    // Read before the pull: every sample counted by then is one it could take.
    const std::uint64_t arrived = arrivals.count();
    sample = pull_sample(sink, std::chrono::nanoseconds::zero(), trace);
    if (sample || SampleArrivals::Clock::now() >= deadline) continue;
    arrivals.wait_until(arrived + (BodyLimits::group_chunks - group.size()), deadline);
    // None here: the deadline passed, or the stream ended (the next pass sees that).
    sample = pull_sample(sink, std::chrono::nanoseconds::zero(), trace);
  }
  return gathered;
}

}  // namespace corvane::streaming_session_detail
