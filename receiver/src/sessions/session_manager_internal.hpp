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
};

}  // namespace corvane
