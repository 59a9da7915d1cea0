#include "corvane/streaming/streaming_session.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include <fmt/format.h>

#include "corvane/logging/logging.hpp"
#include "corvane/runtime/blocking_pool.hpp"
#include "corvane/runtime/delay.hpp"
#include "corvane/runtime/panic.hpp"
#include "corvane/runtime/spawn.hpp"
#include "sample_arrivals.hpp"
#include "streaming_session_internal.hpp"

namespace corvane {

namespace {

namespace ssd = streaming_session_detail;

constexpr std::string_view kTarget = streaming_session_target;

std::string ice_state_name(GstWebRTCICEConnectionState state) {
  switch (state) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW:
      return "New";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
      return "Checking";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
      return "Connected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
      return "Completed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
      return "Failed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
      return "Disconnected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
      return "Closed";
  }
  return fmt::format("__Unknown({})", static_cast<int>(state));
}

struct Transports {
  GstPtr<GObject> dtls;
  GstPtr<GObject> ice;
};

// webrtcbin 1.22 holds its transports by floating references: each is read
// with g_object_get (a plain new reference) and never sunk. Seen with
// 1.22.0 (Debian 12); we found no upstream record, so re-check before
// dropping this on a later GStreamer.
Result<Transports> find_transports(GstElement* webrtcbin) {
  GstPtr<GObject> dtls;
  if (auto sctp = get_object_property<GObject>(webrtcbin, "sctp-transport")) {
    dtls = get_object_property<GObject>(sctp.get(), "transport");
  } else {
    // Without a data channel there is no SCTP transport; with max-bundle
    // every transceiver shares the one ICE transport.
    GstPtr<GstWebRTCRTPTransceiver> transceiver;
    g_signal_emit_by_name(webrtcbin, "get-transceiver", 0, transceiver.out());
    if (!transceiver) return fail("webrtcbin has neither an SCTP transport nor a transceiver");
    auto receiver = get_object_property<GObject>(transceiver.get(), "receiver");
    if (!receiver) return fail("The first transceiver has no receiver");
    dtls = get_object_property<GObject>(receiver.get(), "transport");
  }
  if (!dtls) return fail("Failed to get DTLS transport");
  auto ice = get_object_property<GObject>(dtls.get(), "transport");
  if (!ice) return fail("Failed to get ICE transport");
  return Transports{std::move(dtls), std::move(ice)};
}

struct DtlsStateContext {
  std::string session_id;
  std::shared_ptr<PeerCertificateCheck> check;
};

void on_dtls_transport_notify_state(GObject* object, GParamSpec*, gpointer data) {
  run_guarded([&] {
    auto* context = static_cast<DtlsStateContext*>(data);
    GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
    g_object_get(object, "state", &state, nullptr);
    ssd::handle_dtls_state(context->session_id, object, state, context->check);
  });
}

struct NotifyStateContext {
  std::string session_id;
  std::shared_ptr<StreamingSession::IceStateSender> sender;
};

void on_ice_transport_notify_state(GObject* object, GParamSpec* pspec, gpointer data) {
  run_guarded([&] {
    auto* context = static_cast<NotifyStateContext*>(data);
    if (auto handled = ssd::ice_transport_notify_state_callback(context->session_id, context->sender, object, pspec);
        !handled) {
      log::warn(kTarget, "<{}> - Failed to handle ICE transport notify state callback: {}", context->session_id,
                handled.error());
    }
  });
}

// Holds the session only for the request: one that stopped meanwhile goes at once.
boost::asio::awaitable<void> request_keyframe_after(std::weak_ptr<StreamingSession> session,
                                                    std::chrono::steady_clock::duration delay) {
  const bool waited = co_await sleep_for(delay);
  if (!waited) co_return;
  auto strong = session.lock();
  if (!strong || strong->stopped()) co_return;
  ssd::request_video_keyframe(strong->session_id(), strong->webrtcbin());
}

// Holds the check, not the session: a session that ended meanwhile is left alone.
boost::asio::awaitable<void> bound_dtls_handshake(std::weak_ptr<StreamingSession> session, std::string session_id,
                                                  std::shared_ptr<PeerCertificateCheck> check,
                                                  std::chrono::steady_clock::duration timeout) {
  const bool waited = co_await sleep_for(timeout);
  if (!waited) co_return;
  auto strong = session.lock();
  if (!strong || strong->stopped()) co_return;
  strong.reset();
  if (!check->decide(PeerCertificateCheck::Verdict::Failed)) co_return;
  log::warn(kTarget, "<{}> - The DTLS handshake with the peer failed: not done after {} ms", session_id,
            std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  check->end_session(session_id);
}

}  // namespace

StreamingSession::IceStateWatch::~IceStateWatch() {
  if (transport_ && handler_id_ != 0) g_signal_handler_disconnect(transport_.get(), handler_id_);
}

void StreamingSession::set_playback(const SessionPlaybackSettings& settings, std::shared_ptr<BodyBacklog> backlog) {
  pull_timeout_ = settings.pull_timeout;
  keyframe_delay_ = settings.keyframe_delay;
  stats_interval_ = settings.stats_interval;
  dtls_handshake_timeout_ = settings.dtls_handshake_timeout;
  max_queued_body_bytes_ = settings.max_queued_body_bytes;
  body_hold_ = settings.body_hold;
  body_hold_bytes_ = settings.body_hold_bytes;
  body_backlog_ = std::move(backlog);
}

void StreamingSession::handle_set_sdp_answer_response() {
  log::debug(kTarget, "<{}> - setSdpAnswer received", session_id_);
  if (stopped()) {
    log::debug(kTarget, "<{}> - Session has stopped: its ICE state is not watched", session_id_);
    return;
  }
  auto transports = find_transports(webrtcbin_.get());
  if (!transports) {
    // The session stays in READY until its body is dropped.
    log::warn(kTarget, "<{}> - Cannot watch the ICE state: {}", session_id_, transports.error());
    return;
  }
  auto* transport = &transports->ice;

  // Watched before PLAYING starts the handshake; the state read after
  // connecting covers a second answer response that comes late.
  const gulong dtls_handler_id =
      ssd::connect_after(transports->dtls.get(), "notify::state", on_dtls_transport_notify_state,
                         std::make_unique<DtlsStateContext>(DtlsStateContext{session_id_, peer_check_}));
  GstWebRTCDTLSTransportState dtls_state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
  g_object_get(transports->dtls.get(), "state", &dtls_state, nullptr);
  ssd::handle_dtls_state(session_id_, transports->dtls.get(), dtls_state, peer_check_);
  {
    std::lock_guard lock(ice_state_watches_mutex_);
    ice_state_watches_.emplace_back(std::move(transports->dtls), dtls_handler_id);
  }

  auto [sender, receiver] = make_channel<GstWebRTCICEConnectionState>();
  auto shared_sender = std::make_shared<IceStateSender>(std::move(sender));
  const gulong handler_id =
      ssd::connect_after(transport->get(), "notify::state", on_ice_transport_notify_state,
                         std::make_unique<NotifyStateContext>(NotifyStateContext{session_id_, shared_sender}));
  // ICE may have got on while the camera's response was under way; a state
  // reached before the handler was connected would never be notified.
  GstWebRTCICEConnectionState current = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(transport->get(), "state", &current, nullptr);
  if (current != GST_WEBRTC_ICE_CONNECTION_STATE_NEW) shared_sender->send(current);
  shared_sender.reset();
  {
    std::lock_guard lock(ice_state_watches_mutex_);
    ice_state_watches_.emplace_back(std::move(*transport), handler_id);
  }
  spawn(executor_, ssd::handle_ice_connection_states(session_id_, weak_from_this(), std::move(receiver)));
}

VoidResult streaming_session_detail::ice_transport_notify_state_callback(
    const std::string& session_id, const std::shared_ptr<StreamingSession::IceStateSender>& sender, GObject* object,
    GParamSpec* pspec) {
  log::debug(kTarget, "<{}> - ice_transport_notify_state_callback: {}", session_id,
             ssd::SignalValues().object(object).param(pspec).text());
  if (!GST_IS_WEBRTC_ICE_TRANSPORT(object)) return fail("{}", ssd::type_mismatch("GstWebRTCICETransport", object));
  GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(object, "state", &state, nullptr);
  if (!sender->send(state)) return fail("channel closed");
  return {};
}

boost::asio::awaitable<void> streaming_session_detail::handle_ice_connection_states(
    std::string session_id, std::weak_ptr<StreamingSession> session, Receiver<GstWebRTCICEConnectionState> states) {
  for (;;) {
    auto state = co_await states.receive();
    if (!state) co_return;
    auto strong = session.lock();
    if (!strong) {
      log::debug(kTarget, "<{}> - Session is inactive", session_id);
      continue;
    }
    auto handled = strong->handle_ice_connection_state(*state);
    strong.reset();
    if (!handled) {
      log::warn(kTarget, "<{}> - Failed to handle ICE connection states: {}", session_id, handled.error());
      co_return;
    }
  }
}

VoidResult StreamingSession::handle_ice_connection_state(GstWebRTCICEConnectionState state) {
  log::info(kTarget, "<{}> - Received ICE Connection state: {}", session_id_, ice_state_name(state));
  switch (state) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
      return try_play_pipeline();
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
      if (auto played = try_play_pipeline(); !played) return played;
      return try_log_pipeline_structure();
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
      return end_session_();
    default:
      return {};
  }
}

VoidResult StreamingSession::try_play_pipeline() {
  // Held from the flag test to the flag update, so PLAYING and the jobs
  // happen once however many ICE-state tasks a session has, and never after
  // the stop (which marks the session under this lock).
  auto playing = pipeline_playing_.write();
  if (!playing) return fail("Failed to acquire pipeline playing lock: {}", playing.error());
  if ((*playing)->playing) return {};
  if ((*playing)->stopped) {
    log::debug(kTarget, "<{}> - Session has stopped: not playing", session_id_);
    return {};
  }

  log::info(kTarget, "<{}> - Set pipeline state Playing", session_id_);
  if (gst_element_set_state(GST_ELEMENT(pipeline_.get()), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return fail("Element failed to change its state");

  auto self = shared_from_this();
  BlockingPool::global().spawn([self, pull_timeout = pull_timeout_] {
    if (auto transferred = self->transfer_pipeline_samples(pull_timeout); !transferred)
      log::warn(kTarget, "<{}> - Error while transferring pipeline samples: {}", self->session_id(),
                transferred.error());
  });
  ssd::log_periodic_stats(self, stats_interval_);
  spawn(executor_, request_keyframe_after(weak_from_this(), keyframe_delay_));
  spawn(executor_, bound_dtls_handshake(weak_from_this(), session_id_, peer_check_, dtls_handshake_timeout_));

  (*playing)->playing = true;
  return {};
}

VoidResult StreamingSession::transfer_pipeline_samples(std::chrono::nanoseconds pull_timeout) {
  using Clock = std::chrono::steady_clock;
  log::debug(kTarget, "<{}> - Pull samples from the app_sink.", session_id_);
  bool peer_checked = false;
  // The first group goes at once, and so does one whose buffers a group cut
  // short by its bounds left queued: they have waited already.
  bool hold_next = false;
  // The last group's size sizes the next one's allocation: one per group.
  std::size_t last_group_bytes = 0;
  for (;;) {
    // Decided once per pass: the hot path pays for no filter look-up per sample.
    const bool trace = log::enabled(log::Level::Trace, kTarget);
    // None: time-out, end of stream, or flushing because the pipeline stopped.
    auto sample = ssd::pull_sample(app_sink_.get(), pull_timeout, trace);
    if (!sample) break;
    // The loop was waiting for this buffer: it left the muxer just now.
    const auto deadline = Clock::now() + (hold_next ? Clock::duration(body_hold_) : Clock::duration::zero());

    if (!peer_checked) {
      // Media may flow as soon as the handshake ends, before its certificate
      // was checked: nothing reaches the body until it was.
      const auto verdict = peer_check_->wait(pull_timeout);
      if (verdict == PeerCertificateCheck::Verdict::Failed) return {};  // the check ends the session
      if (verdict == PeerCertificateCheck::Verdict::Pending) break;
      peer_checked = true;
    }

    // The buffers that come until the deadline, and those the appsink
    // already holds, go along in the same hand-over, so that the body wakes
    // once per group instead of once per buffer.
    auto gathered = ssd::gather_group(app_sink_.get(), *sample_arrivals_, std::move(sample), deadline, body_hold_bytes_,
                                      last_group_bytes, trace);
    hold_next = body_hold_.count() > 0 && !gathered.cut_short;
    BodyGroup& group = gathered.group;
    if (group.empty()) continue;

    last_group_bytes = group.bytes();
    const std::size_t queued = body_backlog_ ? body_backlog_->add(group.bytes()) : 0;
    if (!response_body_sender_.send(std::move(group))) return fail("channel closed");

    if (body_backlog_ && queued > max_queued_body_bytes_) {
      // A client that keeps its connection but stops reading: end the
      // session as if it had gone, and let the body end at its next read.
      log::warn(kTarget, "<{}> - HTTP client is not reading: {} bytes queued; ending the session", session_id_, queued);
      body_backlog_->abandon();
      return end_session_();
    }
  }

  log::info(kTarget, "<{}> - Sample reading ended", session_id_);
  return end_session_();
}

}  // namespace corvane
