#pragma once

// The session state of one signaling server: requested, initialized and
// active sessions, each map behind a poisonable reader-writer lock.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvane/channel.hpp"
#include "corvane/error.hpp"
#include "corvane/gstreamer_config.hpp"
#include "corvane/http_response.hpp"
#include "corvane/poison_lock.hpp"
#include "corvane/signaling_server_message.hpp"

namespace corvane {

class StreamingSession;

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

class SessionManager : public std::enable_shared_from_this<SessionManager> {
 public:
  using RequestedMap = std::unordered_map<std::string, RequestedSession>;
  using InitializedMap = std::unordered_map<std::string, InitializedSession>;
  using ActiveMap = std::unordered_map<std::string, std::shared_ptr<StreamingSession>>;

  explicit SessionManager(OutgoingSender outgoing_sender);
  static std::shared_ptr<SessionManager> create(OutgoingSender outgoing_sender) {
    return std::make_shared<SessionManager>(std::move(outgoing_sender));
  }

  Result<std::optional<RequestedSession>> try_remove_requested_session(const std::string& correlation_id);
  Result<std::shared_ptr<StreamingSession>> try_get_streaming_session(const std::string& session_id);
  Result<PoisonLock<ActiveMap>::WriteGuard> get_active_sessions_write_lock();

  // Every incoming signaling text of the connection comes here.
  VoidResult handle_signaling_message(std::string_view text);

  // The one teardown of a session; safe to call any number of times.
  VoidResult remove_active_session(const std::string& session_id);

  // Open to the GET "/mkv" handler, which inserts under the write lock.
  PoisonLock<RequestedMap> requested_sessions;
  const OutgoingSender outgoing_sender;
  PoisonLock<InitializedMap> initialized_sessions;
  PoisonLock<ActiveMap> active_sessions;
};

}  // namespace corvane
