#pragma once

// The registry maps of a SessionManager, for its own message dispatch and
// for tests. Everything else goes through the manager's operations.

#include "corvane/sessions/session_manager.hpp"

namespace corvane {

struct SessionManagerInternals {
  static PoisonLock<SessionManager::RequestedMap>& requested_sessions(SessionManager& manager) {
    return manager.requested_sessions_;
  }
  static PoisonLock<SessionManager::InitializedMap>& initialized_sessions(SessionManager& manager) {
    return manager.initialized_sessions_;
  }
  static PoisonLock<SessionManager::ActiveMap>& active_sessions(SessionManager& manager) {
    return manager.active_sessions_;
  }
  // What the GET "/mkv" handler leaves: the request under its correlation id.
  static Receiver<HttpResponse> insert_request(SessionManager& manager, const std::string& correlation_id,
                                               const std::string& target_id) {
    auto [sender, receiver] = make_channel<HttpResponse>();
    auto sessions = requested_sessions(manager).write();
    (*sessions)->insert_or_assign(correlation_id, RequestedSession{target_id, std::move(sender), std::nullopt});
    return std::move(receiver);
  }
};

}  // namespace corvane
