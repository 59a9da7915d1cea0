#pragma once

// Helpers shared by the streaming_session_*.cpp files: SDP parsing, debug
// renderings of GLib values, signal connection with heap-held context, and
// the session's signal handlers and free steps, which hold no session of
// their own (copies of ids and weak references only).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "corvane/config/gstreamer_config.hpp"
#include "corvane/runtime/channel.hpp"
#include "corvane/runtime/error.hpp"
#include "corvane/signaling/signaling_server_message.hpp"
#include "corvane/streaming/gst_handle.hpp"
#include "corvane/streaming/streaming_session.hpp"

namespace corvane {

// One a=fingerprint of an offer: the hash function as the attribute names
// it, in lower case ("sha-256"), and the digest.
struct CertificateFingerprint {
  std::string hash;
  std::vector<unsigned char> digest;
  friend bool operator==(const CertificateFingerprint&, const CertificateFingerprint&) = default;
};

// The verdict on a session's DTLS peer. Decided once, by the DTLS state
// handlers on GStreamer's threads; waited for by the sample transfer on the
// blocking pool. Holds no reference to the session.
class PeerCertificateCheck {
 public:
  enum class Verdict { Pending, Passed, Failed };

  PeerCertificateCheck(std::vector<CertificateFingerprint> offered, StreamingSession::EndSession end_session,
                       boost::asio::any_io_executor executor);

  const std::vector<CertificateFingerprint>& offered() const noexcept { return offered_; }
  // The first decision holds; true for it.
  bool decide(Verdict verdict);
  Verdict verdict();
  // The verdict once decided, or Pending after `timeout`.
  Verdict wait(std::chrono::nanoseconds timeout);
  // Ends the session on its executor, never on the calling thread.
  void end_session(const std::string& session_id) const;

 private:
  const std::vector<CertificateFingerprint> offered_;
  const StreamingSession::EndSession end_session_;
  const boost::asio::any_io_executor executor_;
  std::mutex mutex_;
  std::condition_variable decided_;
  Verdict verdict_ = Verdict::Pending;
};

}  // namespace corvane

namespace corvane::streaming_session_detail {

// ---- pipeline, wiring, key frames (streaming_session.cpp) ----

// The launch description for an offer; `has_audio` adds the AAC chain.
// Nothing from the network is part of it.
std::string build_launch_text(bool has_audio,
                              const std::optional<GStreamerElementsConfiguration>& elements_configuration);

// True when an audio media section of the offer has MPEG4-GENERIC as its
// first format, whatever its payload number (only that audio is answered
// and can go into the AAC chain).
bool sdp_has_aac_audio(const GstSDPMessage* sdp);

// Signal handlers of webrtcbin (run on GStreamer's threads). A candidate's
// record is sent only while `wanted` lives (until the session stops).
VoidResult on_ice_candidate_callback(const std::string& session_id, const std::string& target_id,
                                     const WeakOutgoingSender& outgoing_sender, GstElement* webrtcbin,
                                     guint mline_index, const gchar* candidate,
                                     std::optional<std::weak_ptr<const void>> wanted = std::nullopt);
void on_deep_element_added(const std::string& session_id, GstBin* webrtcbin, GstBin* sub_bin, GstElement* element);
// Links a new source pad of webrtcbin to the media chain matching its
// caps (others to a fakesink), then asks video for a key frame.
VoidResult pad_added_callback(const std::string& session_id, GstElement* webrtcbin, GstPad* pad);

bool caps_is_rtp_video(const GstCaps* caps);
void request_keyframe(GstPad* pad, const std::string& session_id);
// Every source pad of `webrtcbin` whose current caps are RTP video.
void request_video_keyframe(const std::string& session_id, GstElement* webrtcbin);

// ---- SDP (streaming_session_sdp.cpp) ----

// The id the answer gives the transport-wide congestion-control extension:
// the offer's own id for it, else 3 when the offer uses it for nothing,
// else the lowest of 1 to 14 that it leaves free; none when all are taken.
std::optional<unsigned> transport_cc_extmap_id(const GstSDPMessage* offer);

// The create-answer promise's reply, on the thread that settled it.
VoidResult on_create_answer_callback(std::string session_id, std::weak_ptr<StreamingSession> session,
                                     std::string correlation_id, PromiseOutcome outcome);

// ---- statistics and element tree (streaming_session_stats.cpp) ----

// Detached task on the session's executor: a pass at once, then one per
// interval while the session exists (only a weak reference is held through the wait).
void log_periodic_stats(const std::shared_ptr<StreamingSession>& session, std::chrono::steady_clock::duration interval);
void log_element_and_children(GstElement* element, std::size_t indent);

// ---- the peer's DTLS certificate (streaming_session_dtls.cpp) ----

// The fingerprints that apply to the bundled transport: those of the first
// media section, else the session-level ones. Malformed values are left out.
std::vector<CertificateFingerprint> offered_fingerprints(const GstSDPMessage* offer);
// Success when the PEM certificate matches one of the fingerprints (in the
// hash function each names); the error says why it does not.
VoidResult check_peer_certificate(std::string_view pem, const std::vector<CertificateFingerprint>& offered);
// Handles the DTLS transport reaching `state` (on a GStreamer thread): a
// connected peer is checked once; a mismatch or a failed handshake ends the
// session like a failed ICE connection.
void handle_dtls_state(const std::string& session_id, GObject* dtls_transport, int state,
                       const std::shared_ptr<PeerCertificateCheck>& check);

// ---- ICE state (streaming_session_playback.cpp) ----

VoidResult ice_transport_notify_state_callback(const std::string& session_id,
                                               const std::shared_ptr<StreamingSession::IceStateSender>& sender,
                                               GObject* object, GParamSpec* pspec);
// The ICE-state task.
boost::asio::awaitable<void> handle_ice_connection_states(std::string session_id,
                                                          std::weak_ptr<StreamingSession> session,
                                                          Receiver<GstWebRTCICEConnectionState> states);

// Parses SDP text; GStreamer's parser accepts almost anything but an empty
// text. Fails with "Failed to parse buffer".
Result<GstSdpMessagePtr> parse_sdp(std::string_view text);

// "(<GLib type name>) <GLib's text form of the contents>".
std::string debug_value(const GValue* value);

// A signal's argument values as a bracketed list of debug_value forms.
class SignalValues {
 public:
  SignalValues& object(gpointer object);
  SignalValues& uint(guint value);
  SignalValues& string(const gchar* value);
  SignalValues& param(GParamSpec* pspec);
  std::string text() const;

 private:
  std::string text_;
  bool first_ = true;
  void append(GValue* value);
};

// Connects a captureless handler to run before the signal's default handler
// (`connect_before`) or after it (`connect_after`); `context` is owned by the
// connection and freed when GLib drops it (handler disconnected or instance
// finalised).
template <class Context, class Handler>
gulong connect_owning(gpointer instance, const char* signal, Handler handler, std::unique_ptr<Context> context,
                      GConnectFlags flags) {
  return g_signal_connect_data(
      instance, signal, G_CALLBACK(handler), context.release(),
      +[](gpointer data, GClosure*) { delete static_cast<Context*>(data); }, flags);
}

template <class Context, class Handler>
gulong connect_before(gpointer instance, const char* signal, Handler handler, std::unique_ptr<Context> context) {
  return connect_owning(instance, signal, handler, std::move(context), GConnectFlags(0));
}

template <class Context, class Handler>
gulong connect_after(gpointer instance, const char* signal, Handler handler, std::unique_ptr<Context> context) {
  return connect_owning(instance, signal, handler, std::move(context), G_CONNECT_AFTER);
}

// The name of an element's factory, empty when it has none.
std::string factory_name(GstElement* element);

// The text form of a type mismatch of a signal value.
std::string type_mismatch(const char* expected, gpointer actual);

}  // namespace corvane::streaming_session_detail
