#include "corvane/streaming/streaming_session.hpp"

#include <cstring>
#include <mutex>
#include <vector>
#include <strings.h>

#include <fmt/format.h>
#include <gst/video/video.h>

#include "corvane/logging/logging.hpp"
#include "corvane/runtime/panic.hpp"
#include "corvane/runtime/text.hpp"
#include "corvane/signaling/signaling_requests.hpp"
#include "jitter_retiming.hpp"
#include "medium_wait.hpp"
#include "sample_arrivals.hpp"
#include "streaming_session_internal.hpp"

namespace corvane {

namespace ssd = streaming_session_detail;

namespace {

constexpr std::string_view kTarget = streaming_session_target;

// The media chains start at these caps filters; pad_added_callback links
// webrtcbin's source pads to them by caps (the launch parser's delayed links
// from webrtcbin would take the pads in arrival order).
constexpr const char* video_chain_name = "video_rtp_caps";
constexpr const char* audio_chain_name = "audio_rtp_caps";
constexpr const char* muxer_name = "matroska_muxer";

struct SessionIdContext {
  std::string session_id;
};

struct IceCandidateContext {
  std::string session_id;
  std::string target_id;
  WeakOutgoingSender outgoing_sender;
  std::weak_ptr<const void> running;
};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// "<pt> <encoding name>/<clock rate>[/<channels>]" -> encoding name.
std::string_view rtpmap_encoding_name(std::string_view rtpmap) {
  auto space = rtpmap.find(' ');
  if (space == std::string_view::npos) return {};
  auto rest = rtpmap.substr(space + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return rest.substr(0, rest.find('/'));
}

// "<id> - (<type name>) ((<type name>*) <address>)".
void log_object(const std::string& session_id, gpointer object) {
  if (!log::enabled(log::Level::Debug, kTarget)) return;
  GValueHolder value;
  g_value_init(value.get(), G_OBJECT_TYPE(object));
  g_value_set_object(value.get(), object);
  log::debug(kTarget, "<{}> - {}", session_id, ssd::debug_value(value.get()));
}

// Caps of a new pad: the current ones, else what the pad can produce.
GstPtr<GstCaps> pad_caps(GstPad* pad) {
  if (auto current = GstPtr<GstCaps>::adopt(gst_pad_get_current_caps(pad))) return current;
  return GstPtr<GstCaps>::adopt(gst_pad_query_caps(pad, nullptr));
}

bool caps_have_field(const GstCaps* caps, const char* field, const char* value) {
  if (!caps) return false;
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    const GstStructure* s = gst_caps_get_structure(caps, i);
    if (!gst_structure_has_name(s, "application/x-rtp")) continue;
    const gchar* text = gst_structure_get_string(s, field);
    if (text && equals_ignoring_case(text, value)) return true;
  }
  return false;
}

// The caps filter a pad with these caps belongs to, or none. Payload numbers
// are the offerer's choice and play no part.
const char* chain_for_caps(const GstCaps* caps) {
  if (caps_have_field(caps, "media", "video") && caps_have_field(caps, "encoding-name", "H264"))
    return video_chain_name;
  if (caps_have_field(caps, "media", "audio") && caps_have_field(caps, "encoding-name", "MPEG4-GENERIC"))
    return audio_chain_name;
  return nullptr;
}

// Links `pad` to the free sink pad of the named chain in `bin`.
bool link_to_chain(GstBin* bin, const char* chain, GstPad* pad) {
  if (!chain) return false;
  auto filter = GstPtr<GstElement>::adopt(gst_bin_get_by_name(bin, chain));
  if (!filter) return false;
  auto sink = GstPtr<GstPad>::adopt(gst_element_get_static_pad(filter.get(), "sink"));
  if (!sink || gst_pad_is_linked(sink.get())) return false;
  return GST_PAD_LINK_SUCCESSFUL(gst_pad_link(pad, sink.get()));
}

// A pad nobody reads would stop the one bundled transport for every medium.
VoidResult link_to_fakesink(GstBin* bin, GstPad* pad) {
  // Our own new element: sinking its floating reference is right here.
  auto sink = GstPtr<GstElement>::sink(gst_element_factory_make("fakesink", nullptr));
  if (!sink) return fail("Failed to create fakesink");
  // Not async: a sink that waits for preroll would take the playing pipeline back to PAUSED.
  g_object_set(sink.get(), "async", FALSE, "sync", FALSE, nullptr);
  if (!gst_bin_add(bin, sink.get())) return fail("Failed to add fakesink to the pipeline");
  auto sink_pad = GstPtr<GstPad>::adopt(gst_element_get_static_pad(sink.get(), "sink"));
  if (!GST_PAD_LINK_SUCCESSFUL(gst_pad_link(pad, sink_pad.get()))) return fail("Failed to link pad to fakesink");
  if (!gst_element_sync_state_with_parent(sink.get())) return fail("Failed to sync fakesink state with pipeline");
  return {};
}

// Cameras are reached directly or through STUN/TURN; libnice's UPnP discovery
// would only cost a gssdp client per session (leaking in libgssdp, and at
// times failing to bind its socket). Must happen before candidates are gathered.
void disable_upnp(GstElement* webrtcbin) {
  // Like the transports, the ICE object is floating in 1.22: read, never sink.
  auto ice = get_object_property<GObject>(webrtcbin, "ice-agent");
  if (!ice || !g_object_class_find_property(G_OBJECT_GET_CLASS(ice.get()), "agent")) return;
  auto agent = get_object_property<GObject>(ice.get(), "agent");
  if (agent && g_object_class_find_property(G_OBJECT_GET_CLASS(agent.get()), "upnp"))
    g_object_set(agent.get(), "upnp", FALSE, nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers of the streaming_session_*.cpp files.

namespace streaming_session_detail {

Result<GstSdpMessagePtr> parse_sdp(std::string_view text) {
  GstSDPMessage* raw = nullptr;
  if (gst_sdp_message_new(&raw) != GST_SDP_OK) return fail("Failed to parse buffer");
  GstSdpMessagePtr message(raw);
  // The parser refuses an empty buffer with a critical warning; refuse it ourselves.
  if (text.empty()) return fail("Failed to parse buffer");
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), static_cast<guint>(text.size()),
                                   message.get()) != GST_SDP_OK)
    return fail("Failed to parse buffer");
  return message;
}

std::string debug_value(const GValue* value) {
  GCharPtr contents(g_strdup_value_contents(value));
  return fmt::format("({}) {}", G_VALUE_TYPE_NAME(value), contents ? contents.get() : "");
}

void SignalValues::append(GValue* value) {
  if (!first_) text_ += ", ";
  first_ = false;
  text_ += debug_value(value);
  g_value_unset(value);
}

SignalValues& SignalValues::object(gpointer object) {
  GValue v = G_VALUE_INIT;
  if (object && G_IS_OBJECT(object)) {
    g_value_init(&v, G_OBJECT_TYPE(object));
    g_value_set_object(&v, object);
  } else {
    g_value_init(&v, G_TYPE_POINTER);
    g_value_set_pointer(&v, object);
  }
  append(&v);
  return *this;
}

SignalValues& SignalValues::uint(guint value) {
  GValue v = G_VALUE_INIT;
  g_value_init(&v, G_TYPE_UINT);
  g_value_set_uint(&v, value);
  append(&v);
  return *this;
}

SignalValues& SignalValues::string(const gchar* value) {
  GValue v = G_VALUE_INIT;
  g_value_init(&v, G_TYPE_STRING);
  g_value_set_string(&v, value);
  append(&v);
  return *this;
}

SignalValues& SignalValues::param(GParamSpec* pspec) {
  GValue v = G_VALUE_INIT;
  g_value_init(&v, G_TYPE_PARAM);
  g_value_set_param(&v, pspec);
  append(&v);
  return *this;
}

std::string SignalValues::text() const { return "[" + text_ + "]"; }

std::string factory_name(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);  // transfer none
  if (!factory) return {};
  return gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
}

std::string type_mismatch(const char* expected, gpointer actual) {
  const char* found = actual && G_IS_OBJECT(actual) ? G_OBJECT_TYPE_NAME(actual) : "(null)";
  return fmt::format("Value type mismatch: expected {}, found {}", expected, found);
}

}  // namespace streaming_session_detail

// ---------------------------------------------------------------------------
// Creation.

std::string streaming_session_detail::build_launch_text(
    bool has_audio, const std::optional<GStreamerElementsConfiguration>& elements_configuration) {
  std::optional<std::uint16_t> latency;
  std::optional<bool> request_keyframe;
  if (elements_configuration) {
    if (elements_configuration->webrtcbin) latency = elements_configuration->webrtcbin->latency;
    if (elements_configuration->rtph264depay) request_keyframe = elements_configuration->rtph264depay->request_keyframe;
  }

  std::string text = "webrtcbin name=the_webrtcbin bundle-policy=max-bundle ice-transport-policy=all";
  if (latency) text += fmt::format(" latency={}", *latency);
  text += '\n';

  text += fmt::format("capsfilter name={} caps=\"application/x-rtp,media=video,encoding-name=H264\"", video_chain_name);
  text += " ! rtph264depay source-info=true";
  if (request_keyframe) text += fmt::format(" request-keyframe={}", *request_keyframe ? "true" : "false");
  text += " ! h264parse ! matroska_muxer.\n";

  if (has_audio) {
    text += fmt::format("capsfilter name={} caps=\"application/x-rtp,media=audio,encoding-name=MPEG4-GENERIC\"",
                        audio_chain_name);
    text += " ! rtpmp4gdepay ! aacparse ! matroska_muxer.\n";
  }

  text += fmt::format("matroskamux name={} streamable=true ! tee name=the_tee\n", muxer_name);
  text += "the_tee. ! queue ! appsink name=my_sink\n";
  return text;
}

bool streaming_session_detail::sdp_has_aac_audio(const GstSDPMessage* sdp) {
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, i);
    const gchar* type = gst_sdp_media_get_media(media);
    if (!type || std::strcmp(type, "audio") != 0 || gst_sdp_media_formats_len(media) == 0) continue;
    // webrtcbin answers with the section's first format only: a later AAC
    // format is never sent, and a chain waiting for it would stall the muxer.
    const std::string_view first_format = gst_sdp_media_get_format(media, 0);
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
      if (!attribute->key || std::strcmp(attribute->key, "rtpmap") != 0 || !attribute->value) continue;
      const std::string_view rtpmap = attribute->value;
      if (rtpmap.substr(0, rtpmap.find(' ')) != first_format) continue;
      if (equals_ignoring_case(rtpmap_encoding_name(rtpmap), "MPEG4-GENERIC")) return true;
    }
  }
  return false;
}

StreamingSession::StreamingSession(PrivateTag, EndSession end_session, std::string session_id, std::string target_id,
                                   GstPtr<GstPipeline> pipeline, GstPtr<GstElement> webrtcbin,
                                   GstPtr<GstAppSink> app_sink, Sender<BodyGroup> response_body_sender,
                                   WeakOutgoingSender outgoing_sender, boost::asio::any_io_executor executor,
                                   std::shared_ptr<const void> running)
    : end_session_(end_session ? std::move(end_session) : EndSession([] { return VoidResult(); })),
      session_id_(std::move(session_id)),
      target_id_(std::move(target_id)),
      pipeline_(std::move(pipeline)),
      webrtcbin_(std::move(webrtcbin)),
      app_sink_(std::move(app_sink)),
      sample_arrivals_(ssd::SampleArrivals::attach(app_sink_.get())),
      response_body_sender_(std::move(response_body_sender)),
      outgoing_sender_(std::move(outgoing_sender)),
      pipeline_playing_(PipelineState{false, false, running}),
      running_(running),
      executor_(std::move(executor)) {}

StreamingSession::~StreamingSession() { log::debug(kTarget, "<{}> - drop StreamingSession", session_id_); }

namespace {

// Signal handlers: C entry points that only unpack their context.

void on_ice_candidate_signal(GstElement* webrtcbin, guint mline_index, gchar* candidate, gpointer data) {
  run_guarded([&] {
    auto* context = static_cast<IceCandidateContext*>(data);
    auto result = ssd::on_ice_candidate_callback(context->session_id, context->target_id, context->outgoing_sender,
                                                 webrtcbin, mline_index, candidate, context->running);
    if (!result)
      log::warn(kTarget, "<{}> - Failed to process on-ice-candidate signal: {}", context->session_id, result.error());
  });
}

void on_negotiation_needed_signal(GstElement* webrtcbin, gpointer data) {
  run_guarded([&] {
    auto* context = static_cast<SessionIdContext*>(data);
    if (log::enabled(log::Level::Debug, kTarget))
      log::debug(kTarget, "<{}> - on-negotiation-needed callback: {}", context->session_id,
                 ssd::SignalValues().object(webrtcbin).text());
  });
}

void on_connection_state_notify(GstElement*, GParamSpec*, gpointer data) {
  run_guarded([&] {
    log::debug(kTarget, "<{}> - notify::connection-state callback", static_cast<SessionIdContext*>(data)->session_id);
  });
}

void on_ice_connection_state_notify(GstElement*, GParamSpec*, gpointer data) {
  run_guarded([&] {
    log::debug(kTarget, "<{}> - notify::ice-connection-state callback",
               static_cast<SessionIdContext*>(data)->session_id);
  });
}

void on_new_transceiver_signal(GstElement* webrtcbin, GObject* transceiver, gpointer data) {
  run_guarded([&] {
    auto* context = static_cast<SessionIdContext*>(data);
    if (log::enabled(log::Level::Debug, kTarget))
      log::debug(kTarget, "<{}> - on-new-transceiver callback: {}", context->session_id,
                 ssd::SignalValues().object(webrtcbin).object(transceiver).text());
    if (!transceiver || !GST_IS_WEBRTC_RTP_TRANSCEIVER(transceiver)) {
      log::warn(kTarget, "<{}> - Failed to get transceiver: {}", context->session_id,
                ssd::type_mismatch("GstWebRTCRTPTransceiver", transceiver));
      return;
    }
    g_object_set(transceiver, "do-nack", TRUE, nullptr);
  });
}

void on_deep_element_added_signal(GstBin* webrtcbin, GstBin* sub_bin, GstElement* element, gpointer data) {
  run_guarded([&] {
    ssd::on_deep_element_added(static_cast<SessionIdContext*>(data)->session_id, webrtcbin, sub_bin, element);
  });
}

void on_key_received_signal(GstElement* dtlsdec, gpointer data) {
  run_guarded([&] {
    auto* context = static_cast<SessionIdContext*>(data);
    if (log::enabled(log::Level::Debug, kTarget))
      log::debug(kTarget, "<{}> - on-key-received callback: {}", context->session_id,
                 ssd::SignalValues().object(dtlsdec).text());
  });
}

void on_pad_added_signal(GstElement* webrtcbin, GstPad* pad, gpointer data) {
  run_guarded([&] {
    auto* context = static_cast<SessionIdContext*>(data);
    auto result = ssd::pad_added_callback(context->session_id, webrtcbin, pad);
    if (!result)
      log::warn(kTarget, "<{}> - Failed to process pad-added signal: {}", context->session_id, result.error());
  });
}

// rtpbin (GStreamer 1.22) hands each stream's new payload type to the FEC
// decoder request and files the element it gets in lists that it does not
// lock, on that stream's own streaming thread. When the audio and video of
// one bundled session start together, one entry can be lost, and that
// decoder then outlives the pipeline. So the payload types found under one
// rtpbin are announced one at a time: a handler connected before rtpbin's
// takes the bin's lock, one that runs after every handler lets it go.
using PayloadLock = std::shared_ptr<std::mutex>;

PayloadLock payload_lock_of(GstBin* rtpbin) {
  static constexpr const char* key = "corvane-payload-lock";
  GST_OBJECT_LOCK(rtpbin);
  auto* lock = static_cast<PayloadLock*>(g_object_get_data(G_OBJECT(rtpbin), key));
  if (!lock) {
    lock = new PayloadLock(std::make_shared<std::mutex>());
    g_object_set_data_full(
        G_OBJECT(rtpbin), key, lock, +[](gpointer data) { delete static_cast<PayloadLock*>(data); });
  }
  PayloadLock shared = *lock;
  GST_OBJECT_UNLOCK(rtpbin);
  return shared;
}

void on_new_payload_type_begin(GstElement*, guint, GstPad*, gpointer data) {
  (*static_cast<PayloadLock*>(data))->lock();
}

void on_new_payload_type_end(GstElement*, guint, GstPad*, gpointer data) {
  (*static_cast<PayloadLock*>(data))->unlock();
}

void serialize_new_payload_types(GstBin* rtpbin, GstElement* ptdemux) {
  auto lock = payload_lock_of(rtpbin);
  ssd::connect_before(ptdemux, "new-payload-type", on_new_payload_type_begin, std::make_unique<PayloadLock>(lock));
  ssd::connect_after(ptdemux, "new-payload-type", on_new_payload_type_end, std::make_unique<PayloadLock>(lock));
}

std::unique_ptr<SessionIdContext> id_context(const std::string& session_id) {
  return std::make_unique<SessionIdContext>(SessionIdContext{session_id});
}

}  // namespace

Result<std::shared_ptr<StreamingSession>> StreamingSession::create(
    EndSession end_session, std::string session_id, std::string target_id, const IceConfiguration& ice_configuration,
    Sender<BodyGroup> response_body_sender, WeakOutgoingSender outgoing_sender, std::string_view sdp_offer,
    const std::optional<GStreamerElementsConfiguration>& elements_configuration,
    boost::asio::any_io_executor executor) {
  bool has_audio = false;
  std::vector<CertificateFingerprint> fingerprints;
  std::optional<unsigned> transport_cc_id;
  {
    auto offer = ssd::parse_sdp(sdp_offer);
    if (!offer) return std::unexpected(offer.error());
    has_audio = ssd::sdp_has_aac_audio(offer->get());
    fingerprints = ssd::offered_fingerprints(offer->get());
    transport_cc_id = ssd::transport_cc_extmap_id(offer->get());
  }

  std::string launch_text = ssd::build_launch_text(has_audio, elements_configuration);
  log::info(kTarget, "<{}> - Launch GStreamer pipeline:\n{}", session_id, launch_text);

  GError* parse_error = nullptr;
  GstElement* parsed = gst_parse_launch(launch_text.c_str(), &parse_error);
  // gst_parse_launch's result is floating and ours alone.
  auto element = GstPtr<GstElement>::sink(parsed);
  if (parse_error) {
    GErrorPtr owned(parse_error);
    return fail("{}", owned->message ? owned->message : "Failed to parse launch text");
  }
  if (!element || !GST_IS_PIPELINE(element.get())) return fail("Failed to get GStreamer pipeline element");
  auto pipeline = GstPtr<GstPipeline>::ref(GST_PIPELINE(element.get()));
  element.reset();
  log_object(session_id, pipeline.get());

  auto webrtcbin = GstPtr<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "the_webrtcbin"));
  if (!webrtcbin) return fail("Failed to get webrtcbin");
  log_object(session_id, webrtcbin.get());

  disable_upnp(webrtcbin.get());
  g_object_set(webrtcbin.get(), "stun-server", ice_configuration.stun_server.c_str(), nullptr);

  // TURN URLs carry credentials: never log them.
  for (const auto& url : ice_configuration.turn_urls) {
    gboolean added = FALSE;
    g_signal_emit_by_name(webrtcbin.get(), "add-turn-server", url.c_str(), &added);
    if (!added) log::warn(kTarget, "<{}> - add-turn-server result: {}", session_id, "false");
  }

  auto sink_element = GstPtr<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "my_sink"));
  if (!sink_element) return fail("Failed to get appsink element.");
  if (!GST_IS_APP_SINK(sink_element.get())) return fail("Failed to downcast to AppSink element");
  auto app_sink = GstPtr<GstAppSink>::ref(GST_APP_SINK(sink_element.get()));

  // Lives until the stop: the session's records are worth sending only until then.
  auto running = std::make_shared<int>(0);
  const std::weak_ptr<const void> while_running = running;
  GstElement* w = webrtcbin.get();
  ssd::connect_after(w, "on-ice-candidate", on_ice_candidate_signal,
                     std::make_unique<IceCandidateContext>(
                         IceCandidateContext{session_id, target_id, outgoing_sender, while_running}));
  ssd::connect_after(w, "on-negotiation-needed", on_negotiation_needed_signal, id_context(session_id));
  ssd::connect_after(w, "notify::connection-state", on_connection_state_notify, id_context(session_id));
  ssd::connect_after(w, "notify::ice-connection-state", on_ice_connection_state_notify, id_context(session_id));
  ssd::connect_after(w, "on-new-transceiver", on_new_transceiver_signal, id_context(session_id));
  ssd::connect_after(w, "deep-element-added", on_deep_element_added_signal, id_context(session_id));
  ssd::connect_after(w, "pad-added", on_pad_added_signal, id_context(session_id));

  auto session = std::make_shared<StreamingSession>(
      PrivateTag{}, std::move(end_session), std::move(session_id), std::move(target_id), std::move(pipeline),
      std::move(webrtcbin), std::move(app_sink), std::move(response_body_sender), std::move(outgoing_sender),
      std::move(executor), std::move(running));
  session->transport_cc_id_ = transport_cc_id;
  // Held by the chains' probes for the pipeline's life.
  if (has_audio && !ssd::MediumWait::attach(session->session_id(), GST_BIN(session->pipeline()), video_chain_name,
                                            audio_chain_name, muxer_name, session->executor(), while_running))
    return fail("Failed to watch the media chains");
  session->peer_check_ =
      std::make_shared<PeerCertificateCheck>(std::move(fingerprints), session->end_session_, session->executor_);
  return session;
}

VoidResult StreamingSession::start() {
  if (gst_element_set_state(GST_ELEMENT(pipeline_.get()), GST_STATE_READY) == GST_STATE_CHANGE_FAILURE)
    return fail("Element failed to change its state");
  return {};
}

VoidResult StreamingSession::stop_pipeline() {
  log::info(kTarget, "<{}> - Stop GStreamer pipeline", session_id_);
  // A poisoned lock refuses PLAYING as well: the pipeline still goes to NULL.
  std::shared_ptr<const void> running;
  if (auto state = pipeline_playing_.write()) {
    (*state)->stopped = true;
    running = std::move((*state)->running);
  }
  running.reset();
  // Negotiation steps under way finish their webrtcbin call; later ones see the stop.
  { std::lock_guard negotiation(negotiation_mutex_); }
  // A statistics pass under way ends its reads before the pipeline goes down.
  {
    std::lock_guard stats(stats_mutex_);
    stats_ended_ = true;
  }
  // A pull loop waiting for the DTLS verdict ends now, not after its time-out.
  if (peer_check_) peer_check_->decide(PeerCertificateCheck::Verdict::Failed);
  // A loop asleep in a hold stops now, not when the hold would end.
  sample_arrivals_->end();
  stop_muxer_and_after();
  if (gst_element_set_state(GST_ELEMENT(pipeline_.get()), GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE)
    return fail("Element failed to change its state");
  return {};
}

// The muxer's collect pads keep an upstream streaming thread waiting until
// every input has data. The pipeline may take webrtcbin down before the
// muxer (seen with GStreamer 1.22), and webrtcbin then waits for that thread
// for good. So the muxer and what it feeds stop first, the sink first: an
// element lets go of the thread feeding it only once its own output is free.
// Each is locked in NULL: a pipeline still on its way to PLAYING (the appsink
// waiting for preroll) would otherwise set them back up within milliseconds,
// the muxer to PLAYING, before its own NULL begins.
void StreamingSession::stop_muxer_and_after() {
  GstPtr<GstElement> element = GstPtr<GstElement>::ref(GST_ELEMENT(app_sink_.get()));
  for (int hops = 0; element && hops < 8; ++hops) {
    gst_element_set_locked_state(element.get(), TRUE);
    gst_element_set_state(element.get(), GST_STATE_NULL);
    if (std::string_view(GST_ELEMENT_NAME(element.get())) == muxer_name) return;
    auto sink = GstPtr<GstPad>::adopt(gst_element_get_static_pad(element.get(), "sink"));
    auto peer = sink ? GstPtr<GstPad>::adopt(gst_pad_get_peer(sink.get())) : GstPtr<GstPad>();
    element = peer ? GstPtr<GstElement>::adopt(gst_pad_get_parent_element(peer.get())) : GstPtr<GstElement>();
  }
}

bool StreamingSession::stopped() const {
  auto state = pipeline_playing_.read();
  return !state || (*state)->stopped;
}

// ---------------------------------------------------------------------------
// Signal handlers.

VoidResult streaming_session_detail::on_ice_candidate_callback(
    const std::string& session_id, const std::string& target_id, const WeakOutgoingSender& outgoing_sender,
    GstElement* webrtcbin, guint mline_index, const gchar* candidate, std::optional<std::weak_ptr<const void>> wanted) {
  if (log::enabled(log::Level::Debug, kTarget))
    log::debug(kTarget, "<{}> - on_ice_candidate_callback: {}", session_id,
               ssd::SignalValues().object(webrtcbin).uint(mline_index).string(candidate).text());
  if (!candidate) return fail("Value type mismatch: expected gchararray, found NULL");

  auto sender = outgoing_sender.lock();
  if (!sender) return fail("Signaling server connection is no longer available.");

  auto record = add_ice_candidate_request(new_uuid_v4(), target_id, session_id, candidate, mline_index);
  record.wanted_while = std::move(wanted);
  if (!sender->send(std::move(record))) return fail("channel closed");
  return {};
}

void streaming_session_detail::on_deep_element_added(const std::string& session_id, GstBin* webrtcbin, GstBin* sub_bin,
                                                     GstElement* element) {
  if (log::enabled(log::Level::Trace, kTarget))
    log::trace(kTarget, "<{}> - deep-element-added callback: {}", session_id,
               ssd::SignalValues().object(webrtcbin).object(sub_bin).object(element).text());
  if (!element || !GST_IS_ELEMENT(element)) {
    log::warn(kTarget, "<{}> - Failed to get element: {}", session_id, ssd::type_mismatch("GstElement", element));
    return;
  }
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory) return;
  std::string_view name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));

  if (name == "dtlsdec") {
    ssd::connect_after(element, "on-key-received", on_key_received_signal, id_context(session_id));
  } else if (name == "rtpsession") {
    g_object_set(element, "bandwidth", 1000000.0, "rtcp-min-interval", static_cast<guint64>(10'000'000),
                 "rtcp-fraction", 0.5, "rtcp-rr-bandwidth", static_cast<gint>(100'000), nullptr);
    auto internal_session = get_object_property<GObject>(element, "internal-session");
    if (internal_session)
      g_object_set(internal_session.get(), "twcc-feedback-interval", static_cast<guint64>(100'000'000), nullptr);
  } else if (name == "rtpptdemux" && sub_bin) {
    // Added before rtpbin connects its own handler, so ours runs first.
    serialize_new_payload_types(sub_bin, element);
  } else if (name == "rtpjitterbuffer") {
    g_object_set(element, "rtx-delay", static_cast<gint>(10), "rtx-retry-timeout", static_cast<gint>(40),
                 "rtx-min-retry-timeout", static_cast<gint>(40), "rtx-retry-period", static_cast<gint>(200), nullptr);
    ssd::retime_jitter_buffer(session_id, element);
  }
}

VoidResult streaming_session_detail::pad_added_callback(const std::string& session_id, GstElement* webrtcbin,
                                                        GstPad* pad) {
  if (log::enabled(log::Level::Debug, kTarget))
    log::debug(kTarget, "<{}> - pad-added callback: {}", session_id,
               ssd::SignalValues().object(webrtcbin).object(pad).text());
  if (!pad || !GST_IS_PAD(pad)) return fail("{}", ssd::type_mismatch("GstPad", pad));

  if (GST_PAD_IS_SRC(pad)) {
    auto parent = GstPtr<GstObject>::adopt(gst_object_get_parent(GST_OBJECT(webrtcbin)));
    if (!parent || !GST_IS_BIN(parent.get())) return fail("webrtcbin is not inside a bin");
    auto bin = GST_BIN(parent.get());
    auto caps = pad_caps(pad);
    if (!link_to_chain(bin, chain_for_caps(caps.get()), pad)) {
      GCharPtr caps_text(caps ? gst_caps_to_string(caps.get()) : g_strdup("none"));
      log::warn(kTarget, "<{}> - No media chain for pad {} with caps {}: its data is discarded", session_id,
                GST_OBJECT_NAME(pad), caps_text.get());
      if (auto linked = link_to_fakesink(bin, pad); !linked) return linked;
    }
  }

  if (auto current = GstPtr<GstCaps>::adopt(gst_pad_get_current_caps(pad)); current && caps_is_rtp_video(current.get()))
    request_keyframe(pad, session_id);
  return {};
}

bool streaming_session_detail::caps_is_rtp_video(const GstCaps* caps) {
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    const GstStructure* s = gst_caps_get_structure(caps, i);
    if (!gst_structure_has_name(s, "application/x-rtp")) continue;
    const gchar* media = gst_structure_get_string(s, "media");  // NULL unless a string
    if (media && std::strcmp(media, "video") == 0) return true;
  }
  return false;
}

void streaming_session_detail::request_keyframe(GstPad* pad, const std::string& session_id) {
  log::debug(kTarget, "<{}> - Request video keyframe", session_id);
  GstEvent* event = gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0);
  gst_pad_send_event(pad, event);  // takes the event
}

void streaming_session_detail::request_video_keyframe(const std::string& session_id, GstElement* webrtcbin) {
  std::vector<GstPtr<GstPad>> pads;
  GST_OBJECT_LOCK(webrtcbin);
  for (GList* l = GST_ELEMENT(webrtcbin)->srcpads; l; l = l->next)
    pads.push_back(GstPtr<GstPad>::ref(GST_PAD(l->data)));
  GST_OBJECT_UNLOCK(webrtcbin);

  for (const auto& pad : pads) {
    auto caps = GstPtr<GstCaps>::adopt(gst_pad_get_current_caps(pad.get()));
    if (caps && caps_is_rtp_video(caps.get())) request_keyframe(pad.get(), session_id);
  }
}

}  // namespace corvane
