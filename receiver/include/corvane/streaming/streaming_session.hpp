#pragma once

// One live receive session with one camera: a pipeline around webrtcbin that
// muxes the camera's H.264 video (and AAC audio when the offer has it) into
// streamable Matroska, handed to an appsink and from there to the HTTP body.
//
// Where things are implemented (src/streaming/):
//   streaming_session.cpp           creation and launch text, signal wiring, start / stop_pipeline,
//                                   element tuning, our ICE candidates, pad linking, key-frame requests
//   streaming_session_sdp.cpp       the camera's offer, our answer, the camera's ICE candidates
//   streaming_session_playback.cpp  the answer's response, ICE and DTLS state watch, PLAYING,
//                                   the sample pull loop into the body
//   sample_arrivals.{hpp,cpp}       the appsink's count of queued samples that wakes the pull loop
//                                   when a held group is full
//   streaming_session_response.cpp  ResponseStreamWithDrop (its drop runs the teardown) and
//                                   create_http_response
//   streaming_session_dtls.cpp      the peer's DTLS certificate against the offer's fingerprint
//   streaming_session_stats.cpp     statistics and the element-tree log
//   medium_wait.{hpp,cpp}           an offered medium that never comes is given up
//   jitter_retiming.{hpp,cpp}       even timestamps after the burst that follows DTLS
//
// Lifetime: always held by std::shared_ptr. GStreamer callbacks hold only
// copies of ids and weak references, so the session ends when its last
// strong owner (active-sessions map, sample-transfer job, a statistics pass
// or key-frame request while it runs) lets go; none holds it across a wait,
// so a stopped session goes, and its response body ends, at once.
// Destroying it does not change the pipeline's state: its owner's teardown
// stops it first. The session ends itself (a
// failed ICE connection, the end of samples, a client that stopped reading)
// only through the `end_session` callback it was given, which leads to that
// same teardown.
//
// Signal handlers and the other free helpers are in
// src/streaming/streaming_session_internal.hpp.
//
// Log target "corvane::streaming_session"; lines begin with "<session id> - ".

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <gst/app/gstappsink.h>

#include "corvane/config/gstreamer_config.hpp"
#include "corvane/runtime/channel.hpp"
#include "corvane/runtime/error.hpp"
#include "corvane/runtime/poison_lock.hpp"
#include "corvane/signaling/signaling_server_message.hpp"
#include "corvane/streaming/gst_handle.hpp"
#include "corvane/streaming/http_response.hpp"
#include "corvane/streaming/session_settings.hpp"

namespace corvane {

struct SetSdpOfferRequestParams;
struct AddIceCandidateRequestParams;

inline constexpr std::string_view streaming_session_target = "corvane::streaming_session";

class PeerCertificateCheck;

namespace streaming_session_detail {
class SampleArrivals;
}

// What a GstPromise gave: the reply structure (possibly none), or the
// promise result that is not a reply (interrupted, expired, other).
using PromiseOutcome = std::expected<const GstStructure*, GstPromiseResult>;

// Bytes sent on a session's body channel that the HTTP server has not taken
// yet. Shared by the sample pull loop (adds) and the body (takes). Once the
// session gives up on a client that does not read, `abandon` makes the body
// end at its next read, which frees what is queued.
class BodyBacklog {
 public:
  // The new total.
  std::size_t add(std::size_t bytes) noexcept { return bytes_.fetch_add(bytes) + bytes; }
  void take(std::size_t bytes) noexcept { bytes_.fetch_sub(bytes); }
  std::size_t bytes() const noexcept { return bytes_.load(); }
  void abandon() noexcept { abandoned_.store(true); }
  bool abandoned() const noexcept { return abandoned_.load(); }

 private:
  std::atomic<std::size_t> bytes_{0};
  std::atomic<bool> abandoned_{false};
};

// The HTTP body of a session: the receiving end of its body-chunk channel
// and a callback run once when the body is destroyed (it tears the session
// down), on whichever thread destroys it. Each chunk of a group is one data
// frame.
class ResponseStreamWithDrop : public ResponseBody {
 public:
  ResponseStreamWithDrop(Receiver<BodyGroup> stream, std::move_only_function<void()> on_drop,
                         std::shared_ptr<BodyBacklog> backlog = nullptr);
  ~ResponseStreamWithDrop() override;
  ResponseStreamWithDrop(const ResponseStreamWithDrop&) = delete;
  ResponseStreamWithDrop& operator=(const ResponseStreamWithDrop&) = delete;

  boost::asio::awaitable<std::optional<BodyGroup>> next() override;
  std::optional<BodyGroup> try_next() override;

 private:
  std::optional<BodyGroup> taken(std::optional<BodyGroup> group);

  Receiver<BodyGroup> stream_;
  std::optional<std::move_only_function<void()>> on_drop_;
  std::shared_ptr<BodyBacklog> backlog_;
};

// The streaming 200 response, the sending end of its body channel (the
// session's response_body_sender) and the channel's backlog count.
struct StreamingResponse {
  HttpResponse response;
  Sender<BodyGroup> body_sender;
  std::shared_ptr<BodyBacklog> backlog;
};

class StreamingSession : public std::enable_shared_from_this<StreamingSession> {
 public:
  struct PrivateTag {
    explicit PrivateTag() = default;
  };

  // Ends the session through its owner's teardown; may run on any thread that
  // holds no registry lock, any number of times. Its error is the teardown's.
  using EndSession = std::function<VoidResult()>;

  // ---- pipeline, wiring, tuning, key frames (streaming_session.cpp) ----

  // Builds the pipeline (left in NULL) for the camera's offer and wires
  // webrtcbin's signals. GStreamer is initialised once per process before
  // the first session (init_gstreamer at start-up). `executor` runs the session's tasks (ICE state,
  // statistics, key frame). Without `end_session` the session never ends
  // itself.
  static Result<std::shared_ptr<StreamingSession>> create(
      EndSession end_session, std::string session_id, std::string target_id, const IceConfiguration& ice_configuration,
      Sender<BodyGroup> response_body_sender, WeakOutgoingSender outgoing_sender, std::string_view sdp_offer,
      const std::optional<GStreamerElementsConfiguration>& elements_configuration,
      boost::asio::any_io_executor executor);

  // Pipeline to READY / NULL; "Element failed to change its state".
  // Stopping is final: the session is marked stopped first, under the lock
  // that PLAYING takes, so that it never plays (nor starts a task) again,
  // and records it queued but that are not sent yet are dropped.
  VoidResult start();
  VoidResult stop_pipeline();
  bool stopped() const;

  ~StreamingSession();

  // ---- SDP and remote candidates (streaming_session_sdp.cpp) ----

  // Sets the camera's offer as remote description and asks for an answer;
  // the answer is sent from the promise's thread later.
  VoidResult handle_set_sdp_offer_request(const std::string& correlation_id, const SetSdpOfferRequestParams& params);
  VoidResult handle_local_session_description(std::string correlation_id, const GstWebRTCSessionDescription* answer);
  VoidResult handle_add_ice_candidate_request(const std::string& correlation_id,
                                              const AddIceCandidateRequestParams& params);

  // ---- statistics and element tree (streaming_session_stats.cpp) ----

  VoidResult log_jitter_buffer_stats() const;
  VoidResult log_rtp_session_stats() const;
  void log_element_property(GstElement* element, const char* property_name) const;
  // Jitter buffers and RTP sessions, unless the session has stopped.
  void log_element_stats() const;
  // Jitter buffers, RTP sessions, then webrtcbin's own get-stats (logged on reply).
  void log_all_stats() const;
  // The element tree, once per session; "Failed to acquire pipeline log lock: {:?}".
  VoidResult try_log_pipeline_structure();

  // ---- HTTP response (streaming_session_response.cpp) ----

  // The streaming 200 response around a new body channel, and that
  // channel's sending end (the session's response_body_sender).
  static Result<StreamingResponse> create_http_response(std::move_only_function<void()> on_drop);

  // ---- ICE state, PLAYING, samples (streaming_session_playback.cpp) ----

  using IceStateSender = Sender<GstWebRTCICEConnectionState>;

  // Timings of the playing session and the backlog of its body channel
  // (without one, queued body bytes are not bounded). Call before start().
  void set_playback(const SessionPlaybackSettings& settings, std::shared_ptr<BodyBacklog> backlog);

  // Watches the ICE transport's state and starts the ICE-state task.
  void handle_set_sdp_answer_response();
  VoidResult handle_ice_connection_state(GstWebRTCICEConnectionState state);
  VoidResult try_play_pipeline();
  VoidResult transfer_pipeline_samples(std::chrono::nanoseconds pull_timeout = std::chrono::seconds(60));

  // ---- accessors ----

  const std::string& session_id() const noexcept { return session_id_; }
  const std::string& target_id() const noexcept { return target_id_; }
  GstPipeline* pipeline() const noexcept { return pipeline_.get(); }
  GstElement* webrtcbin() const noexcept { return webrtcbin_.get(); }
  GstAppSink* app_sink() const noexcept { return app_sink_.get(); }
  // The DTLS peer check that gates the sample transfer.
  const std::shared_ptr<PeerCertificateCheck>& peer_certificate_check() const noexcept { return peer_check_; }
  const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

  // Use create().
  StreamingSession(PrivateTag, EndSession end_session, std::string session_id, std::string target_id,
                   GstPtr<GstPipeline> pipeline, GstPtr<GstElement> webrtcbin, GstPtr<GstAppSink> app_sink,
                   Sender<BodyGroup> response_body_sender, WeakOutgoingSender outgoing_sender,
                   boost::asio::any_io_executor executor, std::shared_ptr<const void> running);
  StreamingSession(const StreamingSession&) = delete;
  StreamingSession& operator=(const StreamingSession&) = delete;

 private:
  void stop_muxer_and_after();

  EndSession end_session_;
  std::string session_id_;
  std::string target_id_;
  GstPtr<GstPipeline> pipeline_;
  GstPtr<GstElement> webrtcbin_;
  GstPtr<GstAppSink> app_sink_;
  // What the appsink queued, counted from its streaming thread: a held group
  // sleeps instead of waking for each buffer.
  std::shared_ptr<streaming_session_detail::SampleArrivals> sample_arrivals_;
  Sender<BodyGroup> response_body_sender_;
  WeakOutgoingSender outgoing_sender_;
  // PLAYING happens once and never after the stop; `running` lives until the
  // stop and ties the session's outgoing records to it.
  struct PipelineState {
    bool playing = false;
    bool stopped = false;
    std::shared_ptr<const void> running;
  };
  PoisonLock<PipelineState> pipeline_playing_;
  const std::weak_ptr<const void> running_;
  PoisonLock<bool> pipeline_logged_{false};
  // Held by the signaling side from its stop check through its webrtcbin
  // call, and passed by the stop once it has marked the session: after the
  // stop, no negotiation step reaches webrtcbin. Never held across a wait.
  std::mutex negotiation_mutex_;
  // Held by a statistics pass from its check of `stats_ended_` through its
  // element reads, and taken by the stop to set it: an RTP session's
  // statistics read while the pipeline goes down walks tables being freed.
  // Not the stopped flag: a pass may start under the lock that guards it.
  mutable std::mutex stats_mutex_;
  bool stats_ended_ = false;  // under stats_mutex_
  boost::asio::any_io_executor executor_;
  // The answer's transport-wide congestion-control extension id; none when
  // the offer leaves no id free.
  std::optional<unsigned> transport_cc_id_;
  // Passed once the peer's certificate matched the offer; the sample
  // transfer sends nothing before.
  std::shared_ptr<PeerCertificateCheck> peer_check_;

  // ---- playback (streaming_session_playback.cpp) ----

  // One "notify::state" handler on an ICE transport, with our own reference
  // to the transport while it is connected. Destroying it disconnects the
  // handler, which closes that ICE-state channel and so ends its task.
  class IceStateWatch {
   public:
    IceStateWatch(GstPtr<GObject> transport, gulong handler_id) noexcept
        : transport_(std::move(transport)), handler_id_(handler_id) {}
    IceStateWatch(IceStateWatch&& other) noexcept
        : transport_(std::move(other.transport_)), handler_id_(std::exchange(other.handler_id_, 0)) {}
    IceStateWatch& operator=(IceStateWatch&&) = delete;
    ~IceStateWatch();

   private:
    GstPtr<GObject> transport_;
    gulong handler_id_;
  };

  std::chrono::nanoseconds pull_timeout_ = std::chrono::seconds(60);
  std::chrono::steady_clock::duration keyframe_delay_ = std::chrono::seconds(4);
  std::chrono::steady_clock::duration stats_interval_ = std::chrono::seconds(15);
  std::chrono::steady_clock::duration dtls_handshake_timeout_ = std::chrono::seconds(10);
  std::size_t max_queued_body_bytes_ = 0;
  std::chrono::milliseconds body_hold_ = SessionPlaybackSettings{}.body_hold;
  std::size_t body_hold_bytes_ = SessionPlaybackSettings{}.body_hold_bytes;
  std::shared_ptr<BodyBacklog> body_backlog_;
  std::mutex ice_state_watches_mutex_;
  // ICE and DTLS transport handlers alike.
  std::vector<IceStateWatch> ice_state_watches_;
};

}  // namespace corvane
