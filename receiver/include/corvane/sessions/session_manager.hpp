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
// Log target "corvane::session_manager"; its lines carry no prefix.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "corvane/runtime/channel.hpp"
#include "corvane/runtime/error.hpp"
#include "corvane/config/gstreamer_config.hpp"
#include "corvane/streaming/http_response.hpp"
#include "corvane/runtime/poison_lock.hpp"
#include "corvane/signaling/signaling_server_message.hpp"

namespace corvane {

class StreamingSession;
struct InitSessionResponseSignalingMessage;

inline constexpr std::string_view session_manager_target = "corvane::session_manager";

struct IceConfiguration {
  std::string stun_server;
  std::vector<std::string> turn_urls;  // credentials written in: never log them
};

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
};

// The timings and bounds of a playing session. The defaults are the
// program's; tests shorten them.
struct SessionPlaybackSettings {
  // An idle stream ends after this long without a sample.
  std::chrono::nanoseconds pull_timeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration keyframe_delay = std::chrono::seconds(4);
  std::chrono::steady_clock::duration stats_interval = std::chrono::seconds(15);
  // Body bytes queued for a client that does not read; past this the
  // session is torn down as if the client had gone.
  std::size_t max_queued_body_bytes = std::size_t{64} << 20;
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

  // Errors: "Failed to acquire requested sessions lock: PoisonError { .. }".
  Result<std::optional<RequestedSession>> try_remove_requested_session(const std::string& correlation_id);
  // A new strong reference, or null when the id is not active.
  // Errors: "Failed to acquire active sessions lock: PoisonError { .. }".
  Result<std::shared_ptr<StreamingSession>> try_get_streaming_session(const std::string& session_id);
  Result<PoisonLock<ActiveMap>::WriteGuard> get_active_sessions_write_lock();

  // Every incoming signaling text of the connection comes here, one at a
  // time. Runs to completion (blocking for GStreamer's work on an offer);
  // messages it does not handle return success.
  VoidResult handle_signaling_message(std::string_view text);

  // The one teardown of a session: final statistics, pipeline to NULL, then
  // both map entries. Safe to call any number of times and from any thread
  // that holds none of the registry locks.
  VoidResult remove_active_session(const std::string& session_id);

  const boost::asio::any_io_executor& executor() const noexcept { return executor_; }
  const SessionPlaybackSettings& playback_settings() const noexcept { return playback_settings_; }

  // Open to the GET "/mkv" handler, which inserts under the write lock.
  PoisonLock<RequestedMap> requested_sessions;
  const OutgoingSender outgoing_sender;
  PoisonLock<InitializedMap> initialized_sessions;
  PoisonLock<ActiveMap> active_sessions;

 private:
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
