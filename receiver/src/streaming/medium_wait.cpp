/*
 * Holds a session's muxer back only until both offered media have started, or gives one of them
 * up. attach() finds the muxer and both chain filters, builds one shared MediumWait and probes
 * each chain's sink pad. Each probe owns a ProbeContext with a strong reference, so the object
 * lives as long as the probes do. The first buffer on either pad marks its medium Flowing and
 * starts a single timer for the other medium. If that medium is still Waiting when the timer
 * fires, give_up() marks it GivenUp and releases its muxer pad, and its probe drops everything
 * after.
 */
#include "medium_wait.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "corvane/logging/logging.hpp"
#include "corvane/runtime/panic.hpp"
#include "corvane/streaming/streaming_session.hpp"

namespace corvane::streaming_session_detail {

namespace {

constexpr std::string_view kTarget = streaming_session_target;

using Medium = MediumWait::Medium;

const char* name_of(Medium medium) { return medium == Medium::Video ? "video" : "audio"; }
Medium other_than(Medium medium) { return medium == Medium::Video ? Medium::Audio : Medium::Video; }

// Owned by a chain's probe; freed with it.
struct ProbeContext {
  // The probes hold the only strong references; the timer keeps just a weak one.
  std::shared_ptr<MediumWait> wait;
  Medium medium;
};

// The muxer's request pad for a medium ("video_0", "audio_0").
GstPtr<GstPad> muxer_pad_for(GstElement* muxer, Medium medium) {
  // Takes the first sink pad whose name has the prefix, with its own reference, under the object
  // lock; none if the muxer has no such pad.
  const std::string_view prefix = medium == Medium::Video ? "video_" : "audio_";
  GstPtr<GstPad> found;
  GST_OBJECT_LOCK(muxer);
  for (GList* l = muxer->sinkpads; l && !found; l = l->next)
    if (std::string_view(GST_OBJECT_NAME(l->data)).starts_with(prefix)) found = GstPtr<GstPad>::ref(GST_PAD(l->data));
  GST_OBJECT_UNLOCK(muxer);
  return found;
}

}  // namespace

MediumWait::MediumWait(std::string session_id, GstPtr<GstElement> muxer, boost::asio::any_io_executor executor,
                       std::weak_ptr<const void> running)
    : session_id_(std::move(session_id)),
      muxer_(std::move(muxer)),
      executor_(std::move(executor)),
      running_(std::move(running)) {}

std::shared_ptr<MediumWait> MediumWait::attach(std::string session_id, GstBin* pipeline, const char* video_chain,
                                               const char* audio_chain, const char* muxer,
                                               boost::asio::any_io_executor executor,
                                               std::weak_ptr<const void> running) {
  auto muxer_element = GstPtr<GstElement>::adopt(gst_bin_get_by_name(pipeline, muxer));
  auto video = GstPtr<GstElement>::adopt(gst_bin_get_by_name(pipeline, video_chain));
  auto audio = GstPtr<GstElement>::adopt(gst_bin_get_by_name(pipeline, audio_chain));
  // A missing element yields nullptr, which the caller treats as failure.
  if (!muxer_element || !video || !audio) return nullptr;
  auto wait = std::make_shared<MediumWait>(std::move(session_id), std::move(muxer_element), std::move(executor),
                                           std::move(running));
  for (auto [chain, medium] : {std::pair{video.get(), Medium::Video}, std::pair{audio.get(), Medium::Audio}}) {
    auto pad = GstPtr<GstPad>::adopt(gst_element_get_static_pad(chain, "sink"));
    if (!pad) return nullptr;
    gst_pad_add_probe(
        pad.get(), GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM,
        +[](GstPad*, GstPadProbeInfo* info, gpointer data) {
          auto* context = static_cast<ProbeContext*>(data);
          // Stays true if on_data is never reached, so the data passes.
          bool goes_on = true;
          run_guarded([&] {
            // Only buffers and buffer lists count as a medium's arrival; events such as caps or
            // segment pass without starting anything.
            const bool is_buffer =
                (GST_PAD_PROBE_INFO_TYPE(info) & (GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST)) != 0;
            goes_on = context->wait->on_data(context->medium, is_buffer);
          });
          return goes_on ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
        },
        new ProbeContext{wait, medium}, +[](gpointer data) { delete static_cast<ProbeContext*>(data); });
  }
  return wait;
}

bool MediumWait::on_data(Medium medium, bool is_buffer) {
  // Index 0 is video and 1 is audio, following the enum's order.
  auto& state = states_[static_cast<int>(medium)];
  State current = state.load();
  // The compare-exchange lets only one thread move a medium to Flowing. The exchange on
  // window_started_ lets only the first medium start a window: if video comes first, audio gets
  // the window, and audio arriving later opens none.
  if (current == State::Waiting && is_buffer && state.compare_exchange_strong(current, State::Flowing)) {
    if (!window_started_.exchange(true)) start_window(other_than(medium));
    return true;
  }
  // Waiting (events before the first buffer) and Flowing both pass.
  if (current != State::GivenUp) return true;
  // The exchange makes the warning appear once per medium.
  if (is_buffer && !late_warned_[static_cast<int>(medium)].exchange(true))
    log::warn(kTarget, "<{}> - The {} came after it was given up: its data is dropped", session_id_, name_of(medium));
  return false;
}

void MediumWait::start_window(Medium waited_for) {
  // Called on a streaming thread: only the timer is set up here.
  log::debug(kTarget, "<{}> - The {} came first: waiting up to {} ms for the {}", session_id_,
             name_of(other_than(waited_for)), window.count(), name_of(waited_for));
  auto timer = std::make_shared<boost::asio::steady_timer>(executor_, window);
  // The timer captures itself to stay alive until its handler runs.
  timer->async_wait([timer, weak = weak_from_this(), waited_for](const boost::system::error_code& error) {
    run_guarded([&] {
      // A set error code means the wait was cancelled, not that the window passed.
      if (error) return;
      if (auto wait = weak.lock()) wait->give_up(waited_for);
    });
  });
}

void MediumWait::give_up(Medium medium) {
  if (running_.expired()) return;  // the session stopped meanwhile
  State waiting = State::Waiting;
  // Fails when the medium became Flowing first, so a buffer arriving just before the deadline
  // keeps the medium.
  if (!states_[static_cast<int>(medium)].compare_exchange_strong(waiting, State::GivenUp)) return;
  log::warn(kTarget, "<{}> - The offered {} never came within {} ms of the {}: streaming {} only", session_id_,
            name_of(medium), window.count(), name_of(other_than(medium)), name_of(other_than(medium)));
  // Nothing of this medium reached the muxer (its chain drops it from now
  // on), so the muxer, which waits for every input, can let go of this one.
  auto pad = muxer_pad_for(muxer_.get(), medium);
  if (!pad) return;
  // Unlinks the upstream peer before releasing the request pad.
  if (auto peer = GstPtr<GstPad>::adopt(gst_pad_get_peer(pad.get()))) gst_pad_unlink(peer.get(), pad.get());
  gst_element_release_request_pad(muxer_.get(), pad.get());
}

}  // namespace corvane::streaming_session_detail
