#pragma once

// The session state of one signaling server: requested, initialized and
// active sessions, each map behind a poisonable reader-writer lock.
//
// Lock rules: every lock is held only for its map step (lookup, insert,
// removal, copying an entry's values), never two at once, and never where a
// streaming response or its body may be destroyed: destroying the body runs
// remove_active_session, which takes the active and initialized locks for
// writing on the destroying thread.
//
// Log target "corvane::session_manager".

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "corvane/config/gstreamer_config.hpp"
#include "corvane/runtime/channel.hpp"
#include "corvane/runtime/error.hpp"
#include "corvane/runtime/poison_lock.hpp"
#include "corvane/signaling/signaling_server_message.hpp"
#include "corvane/streaming/http_response.hpp"
#include "corvane/streaming/session_settings.hpp"

namespace corvane {

class StreamingSession;
class SessionManager;
struct InitSessionResponseSignalingMessage;
struct SessionManagerInternals;

inline constexpr std::string_view session_manager_target = "corvane::session_manager";

struct RequestedSession {
  std::string target_id;
  Sender<HttpResponse> response_sender;
  std::optional<GStreamerElementsConfiguration> elements_configuration;
};

struct InitializedSession {
  std::string session_id;
  std::string target_id;
  IceConfiguration ice_configuration;
  Sender<HttpResponse> response_sender;
  std::optional<GStreamerElementsConfiguration> elements_configuration;
  // The request it answers.
  std::string correlation_id;
};

// A client's request, registered in requested_sessions under its
// correlation id, with the receiving end of its one response. Destroying it
// before a response arrived (the client left, the handler was cancelled or
// failed) ends the request wherever it got to: its requested or initialized
// entry is removed, so that a late answer or offer finds nothing, and a
// record tied to interest() that is still queued is not sent.
class PendingRequest {
 public:
  PendingRequest(std::weak_ptr<SessionManager> manager, std::string correlation_id, Receiver<HttpResponse> response);
  PendingRequest(PendingRequest&&) noexcept = default;
  PendingRequest& operator=(PendingRequest&&) = delete;
  PendingRequest(const PendingRequest&) = delete;
  ~PendingRequest();

  const std::string& correlation_id() const noexcept { return correlation_id_; }
  // Alive while the request waits: ties the initSession record to it.
  std::weak_ptr<const void> interest() const noexcept { return interest_; }
  // The one response, or none when the request failed without one (or the
  // wait was cancelled). One call at a time.
  boost::asio::awaitable<std::optional<HttpResponse>> response();

 private:
  std::weak_ptr<SessionManager> manager_;
  std::string correlation_id_;
  Receiver<HttpResponse> response_;
  std::shared_ptr<const void> interest_;
  bool answered_ = false;
};

class SessionManager : public std::enable_shared_from_this<SessionManager> {
 public:
  using RequestedMap = std::unordered_map<std::string, RequestedSession>;
  using InitializedMap = std::unordered_map<std::string, InitializedSession>;
  using ActiveMap = std::unordered_map<std::string, std::shared_ptr<StreamingSession>>;

  // `executor` runs the sessions' tasks (ICE state, key frame, statistics).
  SessionManager(OutgoingSender outgoing_sender, boost::asio::any_io_executor executor,
                 SessionPlaybackSettings playback_settings = {});
  static std::shared_ptr<SessionManager> create(OutgoingSender outgoing_sender, boost::asio::any_io_executor executor,
                                                SessionPlaybackSettings playback_settings = {}) {
    return std::make_shared<SessionManager>(std::move(outgoing_sender), std::move(executor), playback_settings);
  }
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // ---- requests (the GET "/mkv" handler) ----

  // Registers a new request for `target_id` under a new correlation id.
  // Error: "Failed to acquire requested sessions lock: poisoned lock: another task failed inside".
  Result<PendingRequest> request_session(std::string target_id,
                                         std::optional<GStreamerElementsConfiguration> elements_configuration);
  // Ends a request that got no response: its requested entry, or the
  // initialized entry that answers it, is removed. Nothing when absent.
  void end_request(const std::string& correlation_id);

  // ---- registries ----

  // Errors: "Failed to acquire requested sessions lock: PoisonError { .. }".
  Result<std::optional<RequestedSession>> try_remove_requested_session(const std::string& correlation_id);
  // A new strong reference, or null when the id is not active.
  // Errors: "Failed to acquire active sessions lock: PoisonError { .. }".
  Result<std::shared_ptr<StreamingSession>> try_get_streaming_session(const std::string& session_id);

  // ---- signaling ----

  // Every incoming signaling text of the connection comes here, one at a
  // time. Runs to completion (blocking for GStreamer's work on an offer);
  // messages it does not handle return success.
  VoidResult handle_signaling_message(std::string_view text);

  // ---- teardown ----

  // The one teardown of a session: final statistics, pipeline to NULL, then
  // both map entries. Safe to call any number of times and from any thread
  // that holds none of the registry locks.
  VoidResult remove_active_session(const std::string& session_id);
  // The end of the run: every active session is torn down (its pipeline
  // stopped, so that its pull loop returns), whoever still holds its body.
  void remove_all_active_sessions();

  // The session's HTTP body was destroyed (the client left, or the body
  // ended): tears the session down, logging a failure. Runs on the thread
  // that destroyed the body.
  void on_body_dropped(const std::string& session_id);

  // The registry let this server go (its record was removed or replaced).
  // Every request still waiting for its answer is answered at once, and so
  // is every later one: its response channel closes without a response.
  // Frames that still arrive are ignored. With `end_sessions` every active
  // session is torn down as well, each with a WARN. Call it holding none of
  // the registry locks.
  void close(bool end_sessions);

  const OutgoingSender& outgoing_sender() const noexcept { return outgoing_sender_; }
  const boost::asio::any_io_executor& executor() const noexcept { return executor_; }
  const SessionPlaybackSettings& playback_settings() const noexcept { return playback_settings_; }

 private:
  // The maps, for the message dispatch in session_manager.cpp and for tests
  // (src/sessions/session_manager_internal.hpp).
  friend struct SessionManagerInternals;

  PoisonLock<RequestedMap> requested_sessions_;
  std::atomic<bool> closed_{false};
  const OutgoingSender outgoing_sender_;
  PoisonLock<InitializedMap> initialized_sessions_;
  PoisonLock<ActiveMap> active_sessions_;
  boost::asio::any_io_executor executor_;
  SessionPlaybackSettings playback_settings_;
};

// One TURN URL with the user name and password written in after its first
// "://" (each form-encoded as application/x-www-form-urlencoded). A URL
// without "://" is refused with a WARN line naming `message`.
std::optional<std::string> get_turn_urls_with_credentials(const InitSessionResponseSignalingMessage& message,
                                                          std::string_view url, std::string_view username,
                                                          std::string_view password);

}  // namespace corvane
