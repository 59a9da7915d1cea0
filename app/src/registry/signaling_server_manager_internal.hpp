#pragma once

// What the registry's tests reach beyond its public interface.

#include "kvo_corvane/registry/signaling_server_manager.hpp"

namespace kvo_corvane {

struct SignalingServerManagerInternals {
  static corvane::PoisonLock<SignalingServerManager::ServerMap>& servers(SignalingServerManager& manager) {
    return manager.servers_;
  }
};

}  // namespace kvo_corvane
