#include "jitter_retiming.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <gst/rtp/gstrtpbuffer.h>
#include <gst/video/video.h>

#include "corvane/logging/logging.hpp"
#include "corvane/runtime/panic.hpp"
#include "corvane/streaming/gst_handle.hpp"
#include "corvane/streaming/streaming_session.hpp"

namespace corvane::streaming_session_detail {

namespace {

constexpr std::string_view kTarget = streaming_session_target;

// Once the jitter buffer's own timestamps have stayed within this of ours
// for `agreement_time` of the stream (longer than the window its skew
// estimate looks back on), they take over for good.
constexpr std::int64_t agreement_ns = 2 * GST_MSECOND;
constexpr std::int64_t agreement_time_ns = 3 * GST_SECOND;
// A new RTP timestamp never repeats or precedes the last: Matroska counts in milliseconds.
constexpr std::int64_t least_step_ns = GST_MSECOND;
// The camera sends its queue as fast as it can: in one burst on an idle
// host, at a few times real time over seconds on a busy one. Each packet of
// the queue lowers the lowest offset further, so stamps given before it has
// all come are too late, and those after them are squeezed together. So the
// first buffer out waits until the arrivals are live: they span
// `settle_observed_ns` (a camera that starts its queue at about real time
// and only then speeds up shows it within that), and over their last
// `settle_window_ns` the lowest offset fell by no more than
// `settle_tolerance_ns` (they come at about real time). The jitter buffer's
// own first output comes its latency after the first arrival; a burst is
// over and a camera without a queue is live by then, so neither waits.
constexpr std::int64_t settle_observed_ns = 150 * GST_MSECOND;
constexpr std::int64_t settle_window_ns = 100 * GST_MSECOND;
constexpr std::int64_t settle_tolerance_ns = 5 * GST_MSECOND;
// A queue that takes longer than this to come is stamped from what has come
// by then. Short of the time the other medium waits for this one to start
// (MediumWait::window, 3 s), so that a held medium is not given up.
constexpr auto longest_hold = std::chrono::milliseconds(2500);
// How often a held buffer looks whether its pad flushes (the pipeline stopping).
constexpr auto flush_poll = std::chrono::milliseconds(10);

// One jitter buffer's retiming. Its input probe runs on the thread that
// feeds the jitter buffer, its output probe on the jitter buffer's own.
class Retiming {
 public:
  Retiming(std::string session_id, GstElement* jitter_buffer)
      : session_id_(std::move(session_id)), jitter_buffer_(jitter_buffer) {}

  // False once the jitter buffer's own timestamps have taken over.
  bool arrived(GstBuffer* buffer, GstPad* pad) {
    const auto rtp_time = rtp_timestamp(buffer);
    if (!rtp_time) return true;
    if (clock_rate_.load() <= 0) {
      read_clock_rate(rtp_payload_type(buffer));
      // What the camera queued before DTLS was up is mostly dropped, its key
      // frame with it: ask for the next one now, a jitter-buffer latency
      // before the depayloader would.
      if (video_.load())
        gst_pad_push_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    }
    GstClockTime arrival = GST_BUFFER_DTS_IS_VALID(buffer) ? GST_BUFFER_DTS(buffer) : GST_BUFFER_PTS(buffer);
    // The jitter buffer itself takes the current running time for a packet without one.
    if (!GST_CLOCK_TIME_IS_VALID(arrival)) arrival = gst_element_get_current_running_time(jitter_buffer_);
    if (!GST_CLOCK_TIME_IS_VALID(arrival)) return true;
    {
      std::lock_guard lock(mutex_);
      if (handed_back_) return false;
      const std::uint64_t ext = gst_rtp_buffer_ext_timestamp(&input_ext_, *rtp_time);
      if (!base_) base_ = ext;
      if (clock_rate_.load() <= 0) return true;
      note_arrival(static_cast<std::int64_t>(arrival), ext);
      if (settled_.load() || !arrivals_settled()) return true;
      settled_.store(true);
    }
    settling_.notify_all();
    return true;
  }

  // What becomes of a leaving buffer.
  enum class Leaving { Kept, Dropped, HandedBack };
  Leaving leaving(GstPad* pad, GstPadProbeInfo* info) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    const auto rtp_time = rtp_timestamp(buffer);
    if (!rtp_time) return Leaving::Kept;
    if (!settled_.load() && clock_rate_.load() > 0 && !wait_until_settled(pad)) return Leaving::Kept;
    const std::int64_t moved_by = ts_offset();  // not under our lock: it takes the jitter buffer's
    std::int64_t stamp = 0;
    {
      std::lock_guard lock(mutex_);
      if (handed_back_) return Leaving::HandedBack;
      if (!base_ || clock_rate_.load() <= 0) return Leaving::Kept;
      if (lowest_offset_ == std::numeric_limits<std::int64_t>::max()) return Leaving::Kept;
      const std::uint64_t ext = gst_rtp_buffer_ext_timestamp(&output_ext_, *rtp_time);
      stamp = since_base(ext) + lowest_offset_ + moved_by;
      // A new lowest offset may move the mapping back a little: never behind the last stamp.
      if (last_stamp_) {
        if (ext == last_ext_)
          stamp = *last_stamp_;
        else if (stamp < *last_stamp_ + least_step_ns)
          stamp = *last_stamp_ + least_step_ns;
      }
      const GstClockTime own = GST_BUFFER_PTS(buffer);
      const auto own_ns = static_cast<std::int64_t>(own);
      if (stamp >= 0 && GST_CLOCK_TIME_IS_VALID(own) && own_ns - stamp <= agreement_ns &&
          stamp - own_ns <= agreement_ns && (!last_stamp_ || own_ns >= *last_stamp_)) {
        if (!agreeing_since_) agreeing_since_ = stamp;
        if (stamp - *agreeing_since_ >= agreement_time_ns) {
          handed_back_ = true;
          log::debug(kTarget, "<{}> - {} takes over its own timestamps after {} of ours", session_id_,
                     GST_ELEMENT_NAME(jitter_buffer_), stamped_);
          return Leaving::HandedBack;
        }
      } else {
        agreeing_since_.reset();
      }
      if (stamp < 0) {
        ++dropped_;
        return Leaving::Dropped;
      }
      last_stamp_ = stamp;
      last_ext_ = ext;
      ++stamped_;
    }
    buffer = gst_buffer_make_writable(buffer);
    GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(stamp);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    return Leaving::Kept;
  }

  ~Retiming() {
    if (dropped_ > 0)
      log::debug(kTarget, "<{}> - {} dropped {} packets captured before the session played", session_id_,
                 GST_ELEMENT_NAME(jitter_buffer_), dropped_);
  }

 private:
  static std::optional<std::uint32_t> rtp_timestamp(GstBuffer* buffer) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return std::nullopt;
    const std::uint32_t timestamp = gst_rtp_buffer_get_timestamp(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    return timestamp;
  }

  void note_arrival(std::int64_t arrival, std::uint64_t ext) {
    const std::int64_t offset = arrival - since_base(ext);
    if (offset < lowest_offset_) lowest_offset_ = offset;
    if (settled_.load()) return;
    // Until then, how the lowest offset moved over the arrivals.
    if (!first_arrival_) {
      first_arrival_ = arrival;
      first_arrival_seen_ = std::chrono::steady_clock::now();
    }
    // A packet that arrived out of order does not move the window back.
    latest_arrival_ = std::max(latest_arrival_, arrival);
    lowest_since_.emplace_back(latest_arrival_, lowest_offset_);
    while (lowest_since_.size() > 1 && lowest_since_[1].first <= latest_arrival_ - settle_window_ns)
      lowest_since_.pop_front();
  }

  bool arrivals_settled() const {
    if (!first_arrival_ || latest_arrival_ - *first_arrival_ < settle_observed_ns) return false;
    // The lowest offset as it stood when the window began.
    const auto& [since, lowest_then] = lowest_since_.front();
    return since <= latest_arrival_ - settle_window_ns && lowest_then - lowest_offset_ <= settle_tolerance_ns;
  }

  // On the jitter buffer's output thread, while its input goes on. False
  // when the pad flushes meanwhile: the buffer goes nowhere then.
  bool wait_until_settled(GstPad* pad) {
    std::unique_lock lock(mutex_);
    const auto began = std::chrono::steady_clock::now();
    while (!settled_.load()) {
      if (std::chrono::steady_clock::now() - first_arrival_seen_.value_or(began) >= longest_hold) {
        log::debug(kTarget, "<{}> - {} still receives the camera's queue after {} ms: stamping from what has come",
                   session_id_, GST_ELEMENT_NAME(jitter_buffer_), longest_hold.count());
        settled_.store(true);
        break;
      }
      GST_OBJECT_LOCK(pad);
      const bool flushing = GST_PAD_IS_FLUSHING(pad);
      GST_OBJECT_UNLOCK(pad);
      if (flushing) return false;
      settling_.wait_for(lock, flush_poll);
    }
    lowest_since_.clear();
    const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    if (held.count() > 0)
      log::debug(kTarget, "<{}> - {} held its first buffer {} ms, until the camera's queue had come", session_id_,
                 GST_ELEMENT_NAME(jitter_buffer_), held.count());
    return true;
  }

  static std::optional<std::uint8_t> rtp_payload_type(GstBuffer* buffer) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return std::nullopt;
    const std::uint8_t payload_type = gst_rtp_buffer_get_payload_type(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    return payload_type;
  }

  // The caps of the pads carry no clock rate: it comes from the payload-type
  // map, asked as the jitter buffer itself asks it, on the same thread.
  void read_clock_rate(std::optional<std::uint8_t> payload_type) {
    if (!payload_type) return;
    GstCaps* raw = nullptr;
    g_signal_emit_by_name(jitter_buffer_, "request-pt-map", static_cast<guint>(*payload_type), &raw);
    auto caps = GstPtr<GstCaps>::adopt(raw);
    if (!caps || gst_caps_get_size(caps.get()) == 0) return;
    gint rate = 0;
    const GstStructure* structure = gst_caps_get_structure(caps.get(), 0);
    const gchar* media = gst_structure_get_string(structure, "media");
    video_.store(media && std::string_view(media) == "video");
    if (gst_structure_get_int(structure, "clock-rate", &rate) && rate > 0) clock_rate_.store(rate);
  }

  // RTP time since the first packet, in nanoseconds; negative for a packet
  // that was sent before it.
  std::int64_t since_base(std::uint64_t ext) const {
    const std::int64_t ticks = static_cast<std::int64_t>(ext - *base_);
    const auto ns = static_cast<std::int64_t>(gst_util_uint64_scale_int(
        static_cast<std::uint64_t>(ticks < 0 ? -ticks : ticks), GST_SECOND, clock_rate_.load()));
    return ticks < 0 ? -ns : ns;
  }

  // rtpbin moves a stream by this to keep it in step with the others.
  std::int64_t ts_offset() const {
    gint64 offset = 0;
    g_object_get(jitter_buffer_, "ts-offset", &offset, nullptr);
    return offset;
  }

  const std::string session_id_;
  GstElement* const jitter_buffer_;  // owns the probes, so outlives this
  std::mutex mutex_;
  std::atomic<gint> clock_rate_{0};  // set once, before the first arrival is noted
  std::atomic<bool> video_{false};
  guint64 input_ext_ = std::numeric_limits<guint64>::max();
  guint64 output_ext_ = std::numeric_limits<guint64>::max();
  std::optional<std::uint64_t> base_;
  std::int64_t lowest_offset_ = std::numeric_limits<std::int64_t>::max();
  std::optional<std::int64_t> last_stamp_;
  std::uint64_t last_ext_ = 0;
  std::optional<std::int64_t> agreeing_since_;
  // Until settled_: the arrivals seen, and (arrival, lowest offset after it)
  // over the last settle window.
  std::optional<std::int64_t> first_arrival_;
  std::optional<std::chrono::steady_clock::time_point> first_arrival_seen_;
  std::int64_t latest_arrival_ = std::numeric_limits<std::int64_t>::min();
  std::deque<std::pair<std::int64_t, std::int64_t>> lowest_since_;
  std::atomic<bool> settled_{false};
  std::condition_variable settling_;
  bool handed_back_ = false;
  std::uint64_t stamped_ = 0;
  std::uint64_t dropped_ = 0;
};

// Both probes go once the jitter buffer's timestamps have taken over.
GstPadProbeReturn on_input(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  bool watching = true;
  run_guarded([&] {
    auto& retiming = **static_cast<std::shared_ptr<Retiming>*>(data);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
      watching = retiming.arrived(GST_PAD_PROBE_INFO_BUFFER(info), pad);
    } else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
      GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
      for (guint i = 0; i < gst_buffer_list_length(list) && watching; ++i)
        watching = retiming.arrived(gst_buffer_list_get(list, i), pad);
    }
  });
  return watching ? GST_PAD_PROBE_OK : GST_PAD_PROBE_REMOVE;
}

GstPadProbeReturn on_output(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto leaving = Retiming::Leaving::Kept;
  run_guarded([&] { leaving = (*static_cast<std::shared_ptr<Retiming>*>(data))->leaving(pad, info); });
  switch (leaving) {
    case Retiming::Leaving::Dropped:
      return GST_PAD_PROBE_DROP;
    case Retiming::Leaving::HandedBack:
      return GST_PAD_PROBE_REMOVE;
    case Retiming::Leaving::Kept:
      break;
  }
  return GST_PAD_PROBE_OK;
}

void free_retiming(gpointer data) { delete static_cast<std::shared_ptr<Retiming>*>(data); }

}  // namespace

void retime_jitter_buffer(const std::string& session_id, GstElement* jitter_buffer) {
  auto sink = GstPtr<GstPad>::adopt(gst_element_get_static_pad(jitter_buffer, "sink"));
  auto src = GstPtr<GstPad>::adopt(gst_element_get_static_pad(jitter_buffer, "src"));
  if (!sink || !src) {
    log::warn(kTarget, "<{}> - {} has no sink or source pad: its timestamps are its own", session_id,
              GST_ELEMENT_NAME(jitter_buffer));
    return;
  }
  auto retiming = std::make_shared<Retiming>(session_id, jitter_buffer);
  gst_pad_add_probe(sink.get(),
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), on_input,
                    new std::shared_ptr<Retiming>(retiming), free_retiming);
  gst_pad_add_probe(src.get(), GST_PAD_PROBE_TYPE_BUFFER, on_output, new std::shared_ptr<Retiming>(retiming),
                    free_retiming);
}

}  // namespace corvane::streaming_session_detail
