/*
 * Routes signaling-server messages through three registries, each behind its own PoisonLock:
 * pending HTTP requests keyed by correlation id, initialized sessions keyed by session id, and
 * active streaming sessions keyed by session id. request_session files a request. An initSession
 * answer moves it into the initialized map along with its ICE configuration. A setSdpOffer then
 * builds a StreamingSession, registers it as active and sends the client its HTTP response. A
 * dropped body, session end, request end or close() removes the entries again. Locks are taken one
 * at a time, and removed entries are kept in locals so that their response senders are destroyed
 * only after the guard is released.
 */
#include "corvane/sessions/session_manager.hpp"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane/logging/logging.hpp"
#include "corvane/logging/repeat_limiter.hpp"
#include "corvane/signaling/signaling_messages.hpp"
#include "corvane/streaming/streaming_session.hpp"
#include "session_manager_internal.hpp"

namespace corvane {

namespace {

constexpr std::string_view kTarget = session_manager_target;

using Internals = SessionManagerInternals;

// `url` with the TURN credentials written in after its "://"; none without one.
std::optional<std::string> turn_url_with_credentials(std::string_view url, std::string_view username,
                                                     std::string_view password);

// Turns a failed lock into an error text; on success the write guard is moved out to the caller,
// so the lock stays held until the caller's guard goes out of scope.
Result<PoisonLock<SessionManager::ActiveMap>::WriteGuard> write_active_sessions(SessionManager& manager) {
  auto sessions = Internals::active_sessions(manager).write();
  if (!sessions) return fail("Failed to acquire active sessions lock: {}", sessions.error());
  return std::move(*sessions);
}

using Json = nlohmann::json;

// Compact output with no indentation and no ASCII escaping; the replace handler substitutes
// invalid UTF-8 instead of throwing, so malformed input can still be quoted in a log.
std::string compact_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Incoming values and records as log lines and error texts quote them:
// credentials masked, at most 4 KiB.
std::string shown(const Json& value) { return outside_text(compact_json(value)); }
// The typed-record counterpart of shown: the record is rendered with debug_string and then limited
// and masked in the same way.
template <class T>
std::string shown_record(const T& record) {
  return outside_text(debug_string(record));
}

// Reads a text member; "Missing field" names the whole object, "Expected"
// the value that was found.
Result<std::string> get_string_field_value(const Json& object, std::string_view field) {
  // A value that is not an object is reported as a missing field, and the whole value is quoted.
  if (!object.is_object()) return fail("Missing field '{}' in message {}", field, shown(object));
  auto it = object.find(field);
  if (it == object.end()) return fail("Missing field '{}' in message {}", field, shown(object));
  if (!it->is_string()) return fail("Expected '{}' to be a string, found {}", field, shown(*it));
  return it->get<std::string>();
}

// ---- initSession -------------------------------------------------------

VoidResult handle_init_session_request(SessionManager& manager, InitSessionResponseSignalingMessage message) {
  // Precondition: the caller has already checked correlation_id and data, so both dereferences
  // here are valid.
  const std::string& correlation_id = *message.correlation_id;
  // Taking the request out first means a second initSession with the same correlation id finds
  // nothing and is only logged as unknown.
  auto requested = manager.try_remove_requested_session(correlation_id);
  if (!requested) return std::unexpected(std::move(requested.error()));
  if (!*requested) {
    log::warn(kTarget, "Received initSession message with unknown correlationId: {}", outside_text(correlation_id));
    return {};
  }
  // From here on every failure drops the request, which closes its
  // handler's response channel.
  RequestedSession request = std::move(**requested);
  if (request.response_sender.is_closed()) {
    // The client left while the request was being taken out.
    log::warn(kTarget, "Received initSession message with unknown correlationId: {}", outside_text(correlation_id));
    return {};
  }

  // Only the first STUN server, and only its first URL, is used; a missing server or an empty URL
  // list fails the request.
  if (message.stun_servers.empty())
    return fail("No STUN servers provided in initSession response: {}", shown_record(message));
  if (message.stun_servers.front().urls.empty())
    return fail("No STUN server URLs provided in initSession response: {}", shown_record(message));
  std::string stun_server = message.stun_servers.front().urls.front();
  log::debug(kTarget, "STUN server: {}", outside_text(stun_server));

  if (message.turn_servers.empty())
    return fail("No TURN servers provided in initSession response: {}", shown_record(message));
  // Only the first TURN server is used, and its single username and password are written into
  // every one of its URLs.
  const TurnServer& turn = message.turn_servers.front();
  std::vector<std::string> turn_urls;
  turn_urls.reserve(turn.urls.size());
  // The message is rendered once for all its bad URLs (not once each: that
  // grew with the square of its size), and their WARNs are bounded.
  std::optional<std::string> shown_message;
  log::RepeatLimiter bad_urls;
  for (const auto& url : turn.urls) {
    // A URL without "://" is skipped rather than failing the request, so an answer whose TURN URLs
    // are all invalid still yields a session with an empty TURN list.
    if (auto with_credentials = turn_url_with_credentials(url, turn.username, turn.password)) {
      turn_urls.push_back(std::move(*with_credentials));
      continue;
    }
    // When the limiter has used up its allowance, a bad URL is only counted; the count is written
    // as one summary line after the loop.
    if (!bad_urls.next().write) continue;
    if (!shown_message) shown_message = shown_record(message);
    log::warn(kTarget, "Received invalid TURN URL in {}: \"{}\"", *shown_message, outside_text(url));
  }
  if (const auto left_out = bad_urls.take_left_out()) log::warn(kTarget, "{}", log::left_out_text(left_out));
  log::debug(kTarget, "TURN URLs: {}", shown_record(turn.urls));

  // data was checked as present by handle_init_session_message before this function was called.
  std::string session_id = message.data->session_id;
  InitializedSession session{session_id,
                             std::move(request.target_id),
                             IceConfiguration{std::move(stun_server), std::move(turn_urls)},
                             std::move(request.response_sender),
                             std::move(request.elements_configuration),
                             correlation_id};

  // Both are declared outside the lock scope, so a replaced or departed entry, and its response
  // sender, is destroyed at return, after the guard has released the lock.
  std::optional<InitializedSession> replaced;
  SessionManager::InitializedMap::node_type departed;
  {
    auto sessions = Internals::initialized_sessions(manager).write();
    if (!sessions) return fail("Failed to acquire initialized sessions lock: {}", sessions.error());
    // try_emplace leaves `session` unmoved when the key already exists, so it can still be moved
    // into the existing slot below. A duplicate session id therefore replaces the older entry.
    auto [it, inserted] = (*sessions)->try_emplace(session_id, std::move(session));
    if (!inserted) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(session);
    }
    // A client that left after the check above found no entry to remove
    // (its request closes its response before looking): the entry goes here.
    if (it->second.response_sender.is_closed()) {
      log::debug(kTarget, "<{}> - Client has gone before the offer", session_id);
      // Held in `departed` and not erased in place, so its sender closes only after the lock is
      // gone.
      departed = (*sessions)->extract(it);
    }
  }
  return {};
}

// Entry point for "initSession" messages: the message is parsed, its shape is checked, and then it
// is handed to handle_init_session_request.
VoidResult handle_init_session_message(SessionManager& manager, Json value) {
  auto message = read_init_session_response_signaling_message(std::move(value));
  if (!message) return std::unexpected(std::move(message.error()));
  if (!message->data) return fail("Missing field 'data' in {}", shown_record(*message));
  // A missing type counts as unexpected here, because an empty optional differs from "request".
  if (message->data->type != std::optional<std::string>("request")) {
    log::warn(kTarget, "Received unexpected message type: {}", shown_record(message->data->type));
    return {};
  }
  // A response without a correlation id cannot be matched to any request and is dropped silently.
  if (!message->correlation_id) return {};
  return handle_init_session_request(manager, std::move(*message));
}

// ---- error -------------------------------------------------------------

// Answers the pending request `correlation_id` with 404.
VoidResult settle_with_not_found(SessionManager& manager, const std::string& correlation_id) {
  // Removing the request means a later initSession carrying the same correlation id will be
  // treated as unknown.
  auto requested = manager.try_remove_requested_session(correlation_id);
  if (!requested) return std::unexpected(std::move(requested.error()));
  if (!*requested) {
    log::warn(kTarget, "Received error message with unknown correlationId: {}", outside_text(correlation_id));
    return {};
  }
  RequestedSession request = std::move(**requested);
  // For a target "cam-1", the body reads "Requested target 'cam-1' is unavailable."
  auto response = HttpResponse::text(404, fmt::format("Requested target '{}' is unavailable.", request.target_id));
  // Sending fails when the client has already closed its receiving side.
  if (!request.response_sender.send(std::move(response))) return fail("Failed to send HTTP response: channel closed");
  return {};
}

VoidResult handle_error_message(SessionManager& manager, Json value) {
  log::warn(kTarget, "Error message received: {}", shown(value));
  // Read before the whole record: a request the server has refused is
  // settled even when another member of the refusal is malformed.
  std::optional<std::string> readable_correlation_id;
  // find on a non-object returns end(), so a top-level array or string is simply not settled.
  if (auto it = value.find("correlationId"); it != value.end() && it->is_string())
    readable_correlation_id = it->get<std::string>();
  auto message = read_error_signaling_message(std::move(value));
  if (!message) {
    // The result of settling is discarded: the caller gets the parse error, not the settling
    // error.
    if (readable_correlation_id) (void)settle_with_not_found(manager, *readable_correlation_id);
    return std::unexpected(std::move(message.error()));
  }
  if (!message->correlation_id) return {};
  return settle_with_not_found(manager, *message->correlation_id);
}

// ---- signaling: the camera's offer --------------------------------------

// Steps 4 to 9 of an offer: the streaming response, the session (READY),
// its registration and the response's delivery. No registry lock is held
// here: dropping the response on a failure runs remove_active_session on
// this thread, which removes whatever was registered and the initialized
// entry.
Result<std::shared_ptr<StreamingSession>> create_streaming_session(SessionManager& manager,
                                                                   const InitializedSession& initialized,
                                                                   const std::string& sdp_offer) {
  // Steps in order: build the response and its body channel, create the session, start it,
  // register it as active, and only then send the response.
  const std::string& session_id = initialized.session_id;
  // The body holds the manager for as long as the HTTP server holds the body.
  auto on_drop = [session_id, owner = manager.shared_from_this()]() { owner->on_body_dropped(session_id); };
  auto streaming_response = StreamingSession::create_http_response(std::move(on_drop));
  if (!streaming_response) return std::unexpected(std::move(streaming_response.error()));
  HttpResponse response = std::move(streaming_response->response);

  // The session does not keep its manager alive.
  auto end_session = [session_id, weak = manager.weak_from_this()]() -> VoidResult {
    // If the manager has already been destroyed, ending the session does nothing and reports
    // success.
    auto owner = weak.lock();
    if (!owner) return {};
    return owner->remove_active_session(session_id);
  };
  auto session = StreamingSession::create(std::move(end_session), session_id, initialized.target_id,
                                          initialized.ice_configuration, std::move(streaming_response->body_sender),
                                          WeakOutgoingSender(manager.outgoing_sender()), sdp_offer,
                                          initialized.elements_configuration, manager.executor());
  if (!session) return std::unexpected(std::move(session.error()));
  (*session)->set_playback(manager.playback_settings(), std::move(streaming_response->backlog));

  if (auto started = (*session)->start(); !started) {
    // Never registered, so no teardown would find it: leave nothing half-started behind.
    (void)(*session)->stop_pipeline();
    return std::unexpected(std::move(started.error()));
  }

  std::shared_ptr<StreamingSession> displaced;
  {
    auto active = write_active_sessions(manager);
    if (!active) return std::unexpected(std::move(active.error()));
    // operator[] inserts or overwrites. Any previous session is kept in `displaced`, which is
    // declared outside the block, so it is released only after the lock.
    displaced = std::exchange((**active)[session_id], *session);
  }

  // If sending fails, the session stays registered. Dropping the response is what starts its
  // removal, as noted in the function comment.
  if (!initialized.response_sender.send(std::move(response)))
    return fail("Failed to send HTTP response: SendError { .. }");
  return std::move(*session);
}

// Handles a setSdpOffer request for a session that is initialized but not yet active.
VoidResult handle_set_sdp_offer_request(SessionManager& manager, const std::string& correlation_id,
                                        SetSdpOfferRequestData offer) {
  // A copy of the entry, with a second handle of its response sender.
  std::optional<InitializedSession> initialized;
  {
    auto sessions = Internals::initialized_sessions(manager).read();
    if (!sessions) return fail("Failed to acquire initialized sessions lock: {}", sessions.error());
    // The entry is copied under a read lock, so the lock is not held while the session is built
    // below.
    if (auto it = (*sessions)->find(offer.session_id); it != (*sessions)->end()) initialized.emplace(it->second);
  }
  if (!initialized) {
    log::warn(kTarget, "Received setSdpOffer request with unknown sessionId: {}", outside_text(offer.session_id));
    return {};
  }

  // A running session keeps its pipeline and body: a second offer would
  // otherwise displace it from the map with nobody left to stop it.
  {
    auto active = manager.try_get_streaming_session(offer.session_id);
    if (!active) return std::unexpected(std::move(active.error()));
    if (*active) {
      log::warn(kTarget, "Received setSdpOffer request for already active session: {}", outside_text(offer.session_id));
      return {};
    }
  }

  // Checked before any pipeline is built, so an offer for a departed client costs nothing beyond
  // removing its entry.
  if (initialized->response_sender.is_closed()) {
    // Its client has gone: nobody would read the stream.
    log::info(kTarget, "<{}> - Client has gone: setSdpOffer request dropped", offer.session_id);
    // The copy's sender handle is released before the removal, so the registry entry's handle is
    // the last one left when it is destroyed.
    initialized.reset();
    // No active session exists yet, so this call only takes out the initialized entry.
    return manager.remove_active_session(offer.session_id);
  }

  auto session = create_streaming_session(manager, *initialized, offer.params.sdp);
  // The registry entry keeps its own handle; this drops only the extra handle held by the copy.
  initialized.reset();
  if (!session) return std::unexpected(std::move(session.error()));
  // The session answers the offer itself, using the correlation id of the request.
  return (*session)->handle_set_sdp_offer_request(correlation_id, offer.params);
}

// ---- signaling: dispatch -------------------------------------------------

VoidResult handle_peer_signaling_message_method(SessionManager& manager, const std::string& correlation_id,
                                                const std::string& type, const std::string& method, Json data) {
  // Dispatch by the (type, method) pair. An unknown session id is only a warning for setSdpAnswer,
  // but it is an error for addIceCandidate.
  if (type == "response" && method == "setSdpAnswer") {
    auto answer = read_set_sdp_answer_response_data(std::move(data));
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto session = manager.try_get_streaming_session(answer->session_id);
    if (!session) return std::unexpected(std::move(session.error()));
    if (!*session) {
      log::warn(kTarget, "Received setSdpAnswer response with unknown sessionId: {}", outside_text(answer->session_id));
      return {};
    }
    (*session)->handle_set_sdp_answer_response();
    return {};
  }
  if (type == "request" && method == "addIceCandidate") {
    auto candidate = read_add_ice_candidate_request_data(std::move(data));
    if (!candidate) return std::unexpected(std::move(candidate.error()));
    auto session = manager.try_get_streaming_session(candidate->session_id);
    if (!session) return std::unexpected(std::move(session.error()));
    if (!*session)
      return fail("Received addIceCandidate request with unknown sessionId: {}", outside_text(candidate->session_id));
    return (*session)->handle_add_ice_candidate_request(correlation_id, candidate->params);
  }
  if (type == "request" && method == "setSdpOffer") {
    auto offer = read_set_sdp_offer_request_data(std::move(data));
    if (!offer) return std::unexpected(std::move(offer.error()));
    return handle_set_sdp_offer_request(manager, correlation_id, std::move(*offer));
  }
  // Any other pair is logged and accepted, so it never fails the caller.
  log::warn(kTarget, "Receive unexpected message {} {}", outside_text(type), outside_text(method));
  return {};
}

VoidResult handle_peer_signaling_message(SessionManager& manager, Json value) {
  auto message = read_signal_target_to_client_signaling_message(std::move(value));
  if (!message) return std::unexpected(std::move(message.error()));
  // A missing correlation id becomes the empty string and is passed on as-is.
  const std::string correlation_id = message->correlation_id.value_or(std::string());
  if (!message->data) return fail("Missing field 'data' in {}", shown_record(*message));
  const Json& data = *message->data;
  // A peer error is logged and dropped before type and method are read, so it never fails on the
  // missing fields.
  if (data.is_object() && data.contains("error")) {
    log::warn(kTarget, "Received error message: {}", shown_record(*message));
    return {};
  }
  auto type = get_string_field_value(data, "type");
  if (!type) return std::unexpected(std::move(type.error()));
  auto method = get_string_field_value(data, "method");
  if (!method) return std::unexpected(std::move(method.error()));
  return handle_peer_signaling_message_method(manager, correlation_id, *type, *method, std::move(*message->data));
}

}  // namespace

// ---- registries -------------------------------------------------------------

SessionManager::SessionManager(OutgoingSender outgoing_sender, boost::asio::any_io_executor executor,
                               SessionPlaybackSettings playback_settings)
    : outgoing_sender_(std::move(outgoing_sender)),
      executor_(std::move(executor)),
      playback_settings_(playback_settings) {}

// extract removes the entry in the same locked step, so each request can be taken out by only one
// caller. An absent id gives an empty optional, not an error.
Result<std::optional<RequestedSession>> SessionManager::try_remove_requested_session(
    const std::string& correlation_id) {
  auto sessions = requested_sessions_.write();
  if (!sessions) return fail("Failed to acquire requested sessions lock: {}", sessions.error());
  auto node = (*sessions)->extract(correlation_id);
  if (node.empty()) return std::optional<RequestedSession>();
  return std::optional<RequestedSession>(std::move(node.mapped()));
}

// An absent id gives a null pointer. The returned copy keeps the session alive after the lock is
// released.
Result<std::shared_ptr<StreamingSession>> SessionManager::try_get_streaming_session(const std::string& session_id) {
  auto sessions = active_sessions_.read();
  if (!sessions) return fail("Failed to acquire active sessions lock: {}", sessions.error());
  auto it = (*sessions)->find(session_id);
  if (it == (*sessions)->end()) return std::shared_ptr<StreamingSession>();
  return it->second;
}

// ---- teardown ---------------------------------------------------------------

VoidResult SessionManager::remove_active_session(const std::string& session_id) {
  // The session is taken out under the lock, but its stats and pipeline stop run after the lock is
  // released. If stop_pipeline fails, this returns before the initialized entry is touched.
  std::shared_ptr<StreamingSession> session;
  {
    auto sessions = write_active_sessions(*this);
    if (!sessions) return std::unexpected(std::move(sessions.error()));
    auto node = (*sessions)->extract(session_id);
    if (!node.empty()) session = std::move(node.mapped());
  }
  if (session) {
    log::debug(kTarget, "Remove {} from active sessions", session_id);
    session->log_all_stats();
    // Counts the references still held elsewhere, such as callers of try_get_streaming_session, at
    // the moment of the stop.
    log::debug(kTarget, "Remaining references to {}: {}", session_id, session.use_count());
    auto stopped = session->stop_pipeline();
    session.reset();
    if (!stopped) return std::unexpected(std::move(stopped.error()));
  }

  // The entry (and its response sender) is destroyed after the lock is released.
  InitializedMap::node_type removed;
  {
    // An absent id is not an error, so this is also used for sessions that never became active.
    auto sessions = initialized_sessions_.write();
    if (!sessions) return fail("Failed to acquire initialized sessions lock: {}", sessions.error());
    removed = (*sessions)->extract(session_id);
  }
  return {};
}

// The ids are copied under a read guard that is released before removal. Each removal takes the
// write lock itself.
void SessionManager::remove_all_active_sessions() {
  std::vector<std::string> ids;
  {
    auto sessions = active_sessions_.read();
    if (!sessions) {
      log::warn(kTarget, "Failed to acquire active sessions lock: {}", sessions.error());
      return;
    }
    for (const auto& [id, session] : **sessions) ids.push_back(id);
  }
  for (const auto& id : ids) on_body_dropped(id);
}

// Failures are logged rather than returned, because this runs from a body's drop callback.
void SessionManager::on_body_dropped(const std::string& session_id) {
  if (auto removed = remove_active_session(session_id); !removed)
    log::warn(kTarget, "Failed to remove active session {}: {}", session_id, removed.error());
}

// Setting closed_ first makes request_session answer at once and makes handle_signaling_message
// ignore input. After that, every pending request is swapped out, and each initialized entry
// without an active session is extracted. Sessions that are playing stay registered unless
// end_sessions is set. A registry whose lock fails is skipped without a log.
void SessionManager::close(bool end_sessions) {
  closed_.store(true);
  // Destroyed after the locks are released, as in end_request.
  RequestedMap requested;
  std::vector<InitializedMap::node_type> initialized;
  std::vector<std::string> active;
  if (auto sessions = requested_sessions_.write()) requested.swap(**sessions);
  if (auto sessions = active_sessions_.read())
    for (const auto& [id, session] : **sessions) active.push_back(id);
  if (auto sessions = initialized_sessions_.write()) {
    auto& map = **sessions;
    for (auto it = map.begin(); it != map.end();) {
      // A linear search of the copied active ids for each initialized entry.
      const bool playing = std::find(active.begin(), active.end(), it->first) != active.end();
      if (playing) {
        ++it;
        continue;
      }
      // The next iterator is taken before extract invalidates `it`.
      auto next = std::next(it);
      initialized.push_back(map.extract(it));
      it = next;
    }
  }
  if (!end_sessions) return;
  for (const auto& id : active) {
    log::warn(kTarget, "<{}> - Signaling server removed: the session ends", id);
    if (auto removed = remove_active_session(id); !removed)
      log::warn(kTarget, "Failed to remove active session {}: {}", id, removed.error());
  }
}

// ---- requests -------------------------------------------------------------------

Result<PendingRequest> SessionManager::request_session(
    std::string target_id, std::optional<GStreamerElementsConfiguration> elements_configuration) {
  // Each call gets a fresh correlation id, so insert_or_assign below overwrites only on a uuid
  // collision.
  auto [response_sender, response_receiver] = make_channel<HttpResponse>();
  std::string correlation_id = new_uuid_v4();
  RequestedSession requested{std::move(target_id), std::move(response_sender), std::move(elements_configuration)};
  // A server that has gone answers at once: the sender goes here.
  if (closed_.load()) return PendingRequest(weak_from_this(), std::move(correlation_id), std::move(response_receiver));
  {
    auto sessions = requested_sessions_.write();
    // The error text is fixed here; the lock's own error is not quoted.
    if (!sessions) return fail("Failed to acquire requested sessions lock: poisoned lock: another task failed inside");
    (*sessions)->insert_or_assign(correlation_id, std::move(requested));
  }
  return PendingRequest(weak_from_this(), std::move(correlation_id), std::move(response_receiver));
}

// First the pending request is tried. Only if none is found is the initialized map searched
// linearly for the entry carrying this correlation id. Active sessions are left alone.
void SessionManager::end_request(const std::string& correlation_id) {
  // Destroyed after the locks are released: a response sender going away
  // must not run under a registry lock.
  RequestedMap::node_type requested;
  InitializedMap::node_type initialized;
  if (auto sessions = requested_sessions_.write()) requested = (*sessions)->extract(correlation_id);
  // A request that was still pending never reached the initialized map, so the search ends here.
  if (!requested.empty()) return;
  if (auto sessions = initialized_sessions_.write()) {
    auto& map = **sessions;
    for (auto it = map.begin(); it != map.end(); ++it) {
      if (it->second.correlation_id != correlation_id) continue;
      log::debug(kTarget, "<{}> - Client has gone before the offer", it->first);
      initialized = map.extract(it);
      break;
    }
  }
}

// interest_ is non-null only in a live object, so a moved-from PendingRequest can tell that its
// destructor has nothing to do.
PendingRequest::PendingRequest(std::weak_ptr<SessionManager> manager, std::string correlation_id,
                               Receiver<HttpResponse> response)
    : manager_(std::move(manager)),
      correlation_id_(std::move(correlation_id)),
      response_(std::move(response)),
      interest_(std::make_shared<int>(0)) {}

PendingRequest::~PendingRequest() {
  // Nothing is done for a request that was already answered: its session now belongs to the body
  // and the registries.
  if (!interest_ || answered_) return;  // moved from, or answered
  interest_.reset();
  // Closed before the registries are searched: an initSession answer that
  // took the request out meanwhile then sees the client gone once it has
  // filed the entry, which this search may have come too early to find.
  response_.close();
  // If the manager has already been destroyed, there is nothing to clean up.
  if (auto manager = manager_.lock()) manager->end_request(correlation_id_);
}

boost::asio::awaitable<std::optional<HttpResponse>> PendingRequest::response() {
  // answered_ is set only when a response actually arrives, so a closed channel still leads to
  // cleanup in the destructor.
  auto response = co_await response_.receive();
  if (response) answered_ = true;
  co_return response;
}

// ---- dispatch -----------------------------------------------------------------

VoidResult SessionManager::handle_signaling_message(std::string_view text) {
  // After close(), every message is accepted and ignored.
  if (closed_.load()) return {};
  auto value = parse_json_text(text);
  if (!value) return std::unexpected(std::move(value.error()));
  auto type = get_string_field_value(*value, "type");
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == "initSession") return handle_init_session_message(*this, std::move(*value));
  if (*type == "error") return handle_error_message(*this, std::move(*value));
  if (*type == "signaling") return handle_peer_signaling_message(*this, std::move(*value));
  // Unrecognised top-level types are accepted silently.
  return {};
}

// ---- TURN credentials -----------------------------------------------------------

namespace {

// The application/x-www-form-urlencoded byte serialisation.
std::string form_urlencode(std::string_view text) {
  // Letters, digits and *-._ pass through unchanged, a space becomes '+', and every other byte
  // becomes %XX in uppercase hex. For example, "a b/c" gives "a+b%2Fc".
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || byte == '*' ||
        byte == '-' || byte == '.' || byte == '_') {
      out.push_back(c);
    } else if (byte == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0xf]);
    }
  }
  return out;
}

std::optional<std::string> turn_url_with_credentials(std::string_view url, std::string_view username,
                                                     std::string_view password) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  const auto rest = separator + 3;
  std::string out(url.substr(0, rest));
  out += form_urlencode(username);
  out += ':';
  out += form_urlencode(password);
  out += '@';
  out += url.substr(rest);
  return out;
}

}  // namespace

// Does the same as the helper, but logs a warning for an invalid URL, rendering the whole message
// for each call that fails.
std::optional<std::string> get_turn_urls_with_credentials(const InitSessionResponseSignalingMessage& message,
                                                          std::string_view url, std::string_view username,
                                                          std::string_view password) {
  auto with_credentials = turn_url_with_credentials(url, username, password);
  if (!with_credentials)
    log::warn(kTarget, "Received invalid TURN URL in {}: \"{}\"", shown_record(message), outside_text(url));
  return with_credentials;
}

}  // namespace corvane
