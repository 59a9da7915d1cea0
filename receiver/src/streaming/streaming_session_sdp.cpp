// The camera's SDP offer, our answer, and the camera's ICE candidates.
#include "corvane/streaming/streaming_session.hpp"

#include <algorithm>
#include <bitset>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "corvane/logging/logging.hpp"
#include "corvane/runtime/panic.hpp"
#include "corvane/runtime/text.hpp"
#include "corvane/signaling/signaling_messages.hpp"
#include "corvane/signaling/signaling_requests.hpp"
#include "streaming_session_internal.hpp"

namespace corvane {

namespace ssd = streaming_session_detail;

namespace {

constexpr std::string_view kTarget = streaming_session_target;

// Transport-wide sequence numbers (draft-holmer-rmcat-transport-wide-cc-extensions-01).
constexpr std::string_view transport_cc_uri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// "<id>[/<direction>] <uri>[ <attributes>]": the id and the URI.
std::optional<std::pair<unsigned, std::string_view>> parse_extmap(std::string_view value) {
  unsigned id = 0;
  std::size_t i = 0;
  // Reads leading digits and stops once id reaches 1000, so it cannot overflow. For example,
  // "12345 x" stops with id 1234 at the '5', which then fails the space test below and gives no
  // result.
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9' && id < 1000; ++i) id = id * 10 + (value[i] - '0');
  if (i == 0) return std::nullopt;
  auto rest = value.substr(i);
  // A direction such as "/sendonly" is skipped up to the next space. If no space follows, the
  // whole rest goes, and the empty rest is rejected below.
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(std::min(rest.find(' '), rest.size()));
  if (rest.empty() || rest.front() != ' ') return std::nullopt;
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // The URI ends at the next space, or at the end when no attributes follow; "7 u a" gives {7,
  // "u"}.
  return std::pair{id, rest.substr(0, rest.find(' '))};
}

// Owned by the create-answer promise; freed with it.
struct CreateAnswerContext {
  std::string session_id;
  // Weak, so a pending answer does not keep the session alive; on_create_answer_callback locks it
  // and fails if it is gone.
  std::weak_ptr<StreamingSession> session;
  // Passed on to the setSdpAnswer request so that the answer carries the offer request's
  // correlation id.
  std::string correlation_id;
};

// Turns a promise result other than a reply into text for errors; values outside the enum print as
// their number.
std::string promise_error_name(GstPromiseResult result) {
  switch (result) {
    case GST_PROMISE_RESULT_INTERRUPTED:
      return "Interrupted";
    case GST_PROMISE_RESULT_EXPIRED:
      return "Expired";
    case GST_PROMISE_RESULT_PENDING:
      return "Other(Pending)";
    case GST_PROMISE_RESULT_REPLIED:
      return "Other(Replied)";
  }
  return fmt::format("Other({})", static_cast<int>(result));
}

// Null reply gives Ok(None), an error gives Err(name), otherwise the reply structure is printed as
// text.
std::string debug_outcome(const PromiseOutcome& outcome) {
  if (!outcome) return fmt::format("Err({})", promise_error_name(outcome.error()));
  if (!*outcome) return "Ok(None)";
  GCharPtr text(gst_structure_to_string(*outcome));
  return fmt::format("Ok(Some({}))", text.get());
}

// Runs on the thread that completes the promise. The promise is already
// settled here, so gst_promise_wait only reads its result.
void on_create_answer_reply(GstPromise* promise, gpointer data) {
  run_guarded([&] {
    auto* context = static_cast<CreateAnswerContext*>(data);
    GstPromiseResult result = gst_promise_wait(promise);
    // Anything but REPLIED becomes the error, so the callback sees three cases: an error, a null
    // reply, or a reply.
    PromiseOutcome outcome = result == GST_PROMISE_RESULT_REPLIED ? PromiseOutcome(gst_promise_get_reply(promise))
                                                                  : PromiseOutcome(std::unexpect, result);
    // Copied before the context's fields are moved out, so the warning below still has the id.
    std::string session_id = context->session_id;
    auto handled = ssd::on_create_answer_callback(std::move(context->session_id), std::move(context->session),
                                                  std::move(context->correlation_id), outcome);
    if (!handled)
      log::warn(kTarget, "<{}> - Failed to handle create-answer callback: {}", session_id, handled.error().message());
  });
}

}  // namespace

// Picks the extmap id for transport-wide sequence numbers in the answer: the id the offer already
// gives that URI, else a free id from 1 to 14.
std::optional<unsigned> streaming_session_detail::transport_cc_extmap_id(const GstSDPMessage* offer) {
  // All sections share the one bundled transport, so an id that any of them
  // uses for another extension is taken.
  std::bitset<15> used;
  for (guint m = 0; m < gst_sdp_message_medias_len(offer); ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(offer, m);
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
      if (!attribute->key || std::string_view(attribute->key) != "extmap" || !attribute->value) continue;
      auto extmap = parse_extmap(attribute->value);
      if (!extmap) continue;
      if (extmap->second == transport_cc_uri) return extmap->first;
      // Ids at or above the bitset's size are not recorded; the search below only offers 1 to 14,
      // so they cannot clash.
      if (extmap->first < used.size()) used.set(extmap->first);
    }
  }
  // 3 is the id every camera of the fleet has always been answered with.
  if (!used.test(3)) return 3;
  // If the offer uses 1, 2 and 3 for other extensions, 3 is taken and this loop returns 4.
  for (unsigned id = 1; id <= 14; ++id)
    if (!used.test(id)) return id;
  // All of 1 to 14 are taken by other extensions: no id is chosen.
  return std::nullopt;
}

VoidResult StreamingSession::handle_set_sdp_offer_request(const std::string& correlation_id,
                                                          const SetSdpOfferRequestParams& params) {
  log::debug(kTarget, "<{}> - setSdpOffer received", session_id_);
  auto sdp = ssd::parse_sdp(params.sdp);
  if (!sdp) return std::unexpected(sdp.error());

  // The camera always offers: params.type is not looked at.
  GstSessionDescriptionPtr offer(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp->release()));
  // handle_add_ice_candidate_request takes the same lock, so no candidate reaches webrtcbin while
  // the stop check and the offer's two signals are under way.
  std::lock_guard negotiation(negotiation_mutex_);
  if (stopped()) {
    log::debug(kTarget, "<{}> - Session has stopped: the offer is not negotiated", session_id_);
    return {};
  }
  log::debug(kTarget, "<{}> - webrtcbin set-remote-description", session_id_);
  {
    // A plain promise, released at the end of this block: the result of set-remote-description is
    // not read.
    auto promise = GstPtr<GstPromise>::adopt(gst_promise_new());
    g_signal_emit_by_name(webrtcbin_.get(), "set-remote-description", offer.get(), promise.get());
  }

  // Deleted by the promise's destroy notify when the promise is freed, so neither the callback nor
  // this function deletes it.
  auto* context = new CreateAnswerContext{session_id_, weak_from_this(), correlation_id};
  auto promise = GstPtr<GstPromise>::adopt(gst_promise_new_with_change_func(
      on_create_answer_reply, context, +[](gpointer data) { delete static_cast<CreateAnswerContext*>(data); }));
  log::debug(kTarget, "<{}> - webrtcbin create-answer", session_id_);
  GstStructurePtr options(gst_structure_new_empty("name"));
  g_signal_emit_by_name(webrtcbin_.get(), "create-answer", options.get(), promise.get());
  return {};
}

VoidResult streaming_session_detail::on_create_answer_callback(std::string session_id,
                                                               std::weak_ptr<StreamingSession> session,
                                                               std::string correlation_id, PromiseOutcome outcome) {
  if (log::enabled(log::Level::Debug, kTarget))
    log::debug(kTarget, "<{}> - on_create_answer_callback: {}", session_id, debug_outcome(outcome));
  if (!outcome) return fail("Failed to create SDP answer: {}", promise_error_name(outcome.error()));
  const GstStructure* reply = *outcome;
  // A REPLIED promise can still carry no structure.
  if (!reply) return fail("Failed to get GStreamer structure.");

  const GValue* value = gst_structure_get_value(reply, "answer");
  if (!value) return fail("structure field 'answer' not found");
  if (!G_VALUE_HOLDS(value, GST_TYPE_WEBRTC_SESSION_DESCRIPTION))
    return fail("structure field 'answer' has the wrong type: expected {}, found {}",
                g_type_name(GST_TYPE_WEBRTC_SESSION_DESCRIPTION), G_VALUE_TYPE_NAME(value));
  // Borrowed from the reply, which the promise owns; it is only read and copied here, never freed.
  auto* answer = static_cast<const GstWebRTCSessionDescription*>(g_value_get_boxed(value));
  if (!answer || !answer->sdp) return fail("structure field 'answer' is empty");

  auto strong = session.lock();
  if (!strong) return fail("Streaming session is no longer available.");
  // A session that stopped between the offer and this reply sends no answer.
  if (strong->stopped()) {
    log::debug(kTarget, "<{}> - Session has stopped: its answer is not used", session_id);
    return {};
  }
  return strong->handle_local_session_description(std::move(correlation_id), answer);
}

VoidResult StreamingSession::handle_local_session_description(std::string correlation_id,
                                                              const GstWebRTCSessionDescription* answer) {
  GstSDPMessage* raw = nullptr;
  // The answer belongs to the promise's reply, so a copy is edited and then handed over to the new
  // description.
  if (gst_sdp_message_copy(answer->sdp, &raw) != GST_SDP_OK) return fail("Failed to copy SDP message");
  GstSdpMessagePtr copy(raw);
  if (gst_sdp_message_medias_len(copy.get()) == 0) return fail("Failed to get video SDP data.");

  if (transport_cc_id_) {
    // An RTP header extension means nothing to a data channel's section.
    GstSDPMedia* first_rtp_media = nullptr;
    // Stops at the first section whose protocol contains "RTP/", such as "UDP/TLS/RTP/SAVPF"; a
    // data channel's section does not match.
    for (guint m = 0; m < gst_sdp_message_medias_len(copy.get()) && !first_rtp_media; ++m) {
      // The message is this function's own copy, so editing its media in place does not touch
      // webrtcbin's answer.
      auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(copy.get(), m));
      const gchar* proto = gst_sdp_media_get_proto(media);
      if (proto && std::string_view(proto).find("RTP/") != std::string_view::npos) first_rtp_media = media;
    }
    if (first_rtp_media) {
      // With id 3 the attribute value is "3" followed by a space and the URI; it goes on the first
      // RTP section only.
      const std::string extmap = fmt::format("{} {}", *transport_cc_id_, transport_cc_uri);
      gst_sdp_media_add_attribute(first_rtp_media, "extmap", extmap.c_str());
    }
  }

  // Keeps webrtcbin's answer type; the new description takes ownership of the edited copy.
  GstSessionDescriptionPtr description(gst_webrtc_session_description_new(answer->type, copy.release()));
  {
    auto promise = GstPtr<GstPromise>::adopt(gst_promise_new());
    log::debug(kTarget, "<{}> - webrtcbin set-local-description", session_id_);
    g_signal_emit_by_name(webrtcbin_.get(), "set-local-description", description.get(), promise.get());
  }

  // Text of the edited SDP, so the camera gets the same extmap line that webrtcbin was given.
  GCharPtr sdp_text(gst_sdp_message_as_text(description->sdp));
  if (!sdp_text) return fail("Failed to convert the contents of message to a text string");

  log::debug(kTarget, "<{}> - send_set_sdp_answer", session_id_);
  auto record = set_sdp_answer_request(std::move(correlation_id), target_id_, session_id_, sdp_text.get());
  record.wanted_while = running_;
  auto sender = outgoing_sender_.lock();
  // Without a signaling connection the answer is dropped and the handler still succeeds.
  if (!sender) {
    log::warn(kTarget, "<{}> - Cannot send SDP answer to peer", session_id_);
    return {};
  }
  if (!sender->send(std::move(record))) return fail("channel closed");
  return {};
}

VoidResult StreamingSession::handle_add_ice_candidate_request(const std::string& correlation_id,
                                                              const AddIceCandidateRequestParams& params) {
  log::debug(kTarget, "<{}> - addIceCandidate received", session_id_);
  log::debug(kTarget, "<{}> - candidate: {}, sdpMLineIndex: {}", session_id_, params.candidate, params.sdp_m_line_index);
  {
    std::lock_guard negotiation(negotiation_mutex_);
    // A stopped session ignores the candidate, but the response below is still sent, so the
    // request gets its reply.
    if (!stopped())
      g_signal_emit_by_name(webrtcbin_.get(), "add-ice-candidate", static_cast<guint>(params.sdp_m_line_index),
                            params.candidate.c_str());
  }

  auto record = add_ice_candidate_response(correlation_id, target_id_, session_id_);
  record.wanted_while = running_;
  auto sender = outgoing_sender_.lock();
  if (!sender) return fail("Failed to send ICE candidate: Signaling server connection is no longer available.");
  if (!sender->send(std::move(record))) return fail("channel closed");
  return {};
}

}  // namespace corvane
