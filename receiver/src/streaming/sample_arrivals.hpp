#pragma once

// How the pull loop gathers the appsink's buffers into one hand-over to the
// body. SampleArrivals lets it hold a group asleep. Waiting in the appsink for each
// buffer of a hold wakes the loop once per buffer (and the muxer's thread
// is preempted by it each time); instead the appsink's streaming thread
// counts what it queued here, and the loop is woken only when enough came to
// fill its group, or the stream ended, or the hold's deadline passed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include <gst/app/gstappsink.h>

#include "corvane/streaming/gst_handle.hpp"
#include "corvane/streaming/http_response.hpp"

namespace corvane::streaming_session_detail {

class SampleArrivals {
 public:
  using Clock = std::chrono::steady_clock;

  // Counts the samples `sink` queues from now on; the sink holds the
  // counting callbacks (and a reference to the counter) until it is freed.
  static std::shared_ptr<SampleArrivals> attach(GstAppSink* sink);

  // Samples queued so far. A count read before a pull that found the sink
  // empty covers every sample that pull could have taken.
  std::uint64_t count() const;

  // Returns once `count()` reached `target`, the stream ended or `deadline`
  // passed, whichever comes first.
  void wait_until(std::uint64_t target, Clock::time_point deadline);

  // The stream ended (or the session stops): no wait lasts from now on.
  void end();

 private:
  static GstFlowReturn on_new_sample(GstAppSink*, gpointer data);
  static void on_eos(GstAppSink*, gpointer data);
  void arrived();

  std::atomic<std::uint64_t> count_{0};
  // The count a waiting loop asks for; none while nobody waits.
  std::atomic<std::uint64_t> wanted_{UINT64_MAX};
  std::mutex mutex_;
  std::condition_variable woken_;
  bool ended_ = false;  // under mutex_
};

// One pull, waiting up to `timeout`; none on time-out, at the end of the
// stream, or while the sink flushes. `trace`: with its TRACE lines.
GstPtr<GstSample> pull_sample(GstAppSink* sink, std::chrono::nanoseconds timeout, bool trace);

struct GatheredGroup {
  BodyGroup group;
  // Ended by its bounds, not by its deadline: buffers may be left queued.
  bool cut_short = false;
};

// `first` and the buffers that follow it until `deadline`, those the sink
// already holds included, one chunk each: the loop sleeps on `arrivals`
// until the group could be full, the stream ended or the deadline passed.
// At most BodyLimits::group_chunks chunks; no more are taken once it has
// `max_bytes`. `reserve`: the bytes to allocate up front.
GatheredGroup gather_group(GstAppSink* sink, SampleArrivals& arrivals, GstPtr<GstSample> first,
                           SampleArrivals::Clock::time_point deadline, std::size_t max_bytes, std::size_t reserve,
                           bool trace);

}  // namespace corvane::streaming_session_detail
