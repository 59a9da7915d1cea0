#include "kvo_corvane/registry/signaling_server_manager.hpp"

#include <functional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corvane/logging/logging.hpp"
#include "corvane/sessions/session_manager.hpp"

namespace kvo_corvane {
namespace {

constexpr std::string_view kTarget = "kvo_corvane::signaling_server_manager";

void hash_combine(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

using InfoRef = std::reference_wrapper<const SignalingServerInfo>;

struct InfoRefHash {
  std::size_t operator()(InfoRef info) const noexcept { return SignalingServerInfoHash{}(info.get()); }
};
struct InfoRefEqual {
  bool operator()(InfoRef a, InfoRef b) const noexcept { return a.get() == b.get(); }
};

}  // namespace

std::size_t SignalingServerInfoHash::operator()(const SignalingServerInfo& info) const noexcept {
  std::size_t seed = 0;
  const std::hash<std::string> text;
  hash_combine(seed, text(info.id));
  hash_combine(seed, text(info.address));
  hash_combine(seed, std::hash<std::uint16_t>{}(info.port));
  hash_combine(seed, text(info.username));
  hash_combine(seed, text(info.password));
  hash_combine(seed, std::hash<int>{}(static_cast<int>(info.server_certificate_validation)));
  return seed;
}

SignalingServerManager::SignalingServerManager(boost::asio::any_io_executor executor)
    : executor_(std::move(executor)) {}

SignalingServerManager::~SignalingServerManager() {
  auto servers = servers_.write();
  if (!servers) return;
  for (auto& [id, server] : **servers) server.task.cancel();
}

corvane::VoidResult SignalingServerManager::update_servers(std::vector<SignalingServerInfo> servers,
                                                           std::vector<UnusableServer> unusable) {
  auto guard = servers_.write();
  if (!guard) return corvane::fail("Failed to acquire servers lock: {}", guard.error());
  ServerMap& map = **guard;

  std::unordered_set<SignalingServerInfo, SignalingServerInfoHash> held;
  for (const auto& [id, server] : map) held.insert(server.info);

  std::unordered_set<InfoRef, InfoRefHash, InfoRefEqual> listed;
  std::unordered_set<std::string_view> listed_ids;
  for (const auto& info : servers) {
    listed.insert(std::cref(info));
    listed_ids.insert(info.id);
  }
  // The list still names these servers: one bad record is no request to remove them.
  for (const auto& server : unusable) {
    if (listed_ids.contains(server.id)) continue;
    listed_ids.insert(server.id);
    if (map.contains(server.id))
      corvane::log::warn(kTarget, "Signaling server {} keeps its current connection: {}", server.id, server.reason);
  }

  // A server that the list no longer names is gone: its connection task stops.
  // Its sessions end through their own teardown.
  for (auto it = map.begin(); it != map.end();) {
    if (listed_ids.contains(it->first)) {
      ++it;
      continue;
    }
    corvane::log::info(kTarget, "Remove signaling server {} at {}:{}", it->first, it->second.info.address,
                       it->second.info.port);
    it->second.task.cancel();
    it = map.erase(it);
  }

  for (InfoRef info : listed) {
    if (held.contains(info.get())) continue;
    auto added = add_server(map, info.get());
    if (added) continue;
    if (map.contains(info.get().id)) {
      corvane::log::warn(kTarget, "Signaling server {} keeps its current connection: {}", info.get().id,
                         added.error().message());
    } else {
      corvane::log::warn(kTarget, "Failed to add signaling server {}: {}", info.get().id, added.error().message());
    }
  }
  return {};
}

corvane::VoidResult SignalingServerManager::add_server(ServerMap& servers, const SignalingServerInfo& info) {
  corvane::log::info(kTarget, "Add signaling server {} at {}:{} with certificate validation {:?}", info.id,
                     info.address, info.port, info.server_certificate_validation);

  auto connection = corvane::BodyWornSignalingServerConnection::create(
      corvane::TarvoConnectionData{info.address, info.username, info.password, info.port},
      info.server_certificate_validation);
  if (!connection) return std::unexpected(std::move(connection.error()));

  auto session_manager = corvane::SessionManager::create((*connection)->outgoing_sender(), executor_);
  corvane::TaskHandle task =
      corvane::spawn_cancellable(executor_, corvane::BodyWornSignalingServerConnection::process_messages(
                                                *connection, [session_manager](std::string_view text) {
                                                  return session_manager->handle_signaling_message(text);
                                                }));

  // The entry that a changed record replaces takes its connection task along.
  if (auto old = servers.find(info.id); old != servers.end()) old->second.task.cancel();
  servers.insert_or_assign(info.id,
                           SignalingServer{info.id, info, std::move(*connection), std::move(session_manager), task});
  return {};
}

corvane::Result<SignalingServerHandle> SignalingServerManager::get_server(std::string_view id) const {
  auto guard = servers_.read();
  if (!guard) return corvane::fail("poisoned lock: another task failed inside");
  const auto it = (*guard)->find(std::string(id));
  if (it == (*guard)->end()) return corvane::fail("Signaling server {} is unknown.", id);
  return SignalingServerHandle{it->second.session_manager, it->second.connection->outgoing_sender()};
}

void SignalingServerManager::end_all_sessions() {
  std::vector<std::shared_ptr<corvane::SessionManager>> managers;
  {
    auto guard = servers_.read();
    if (!guard) return;
    for (const auto& [id, server] : **guard) managers.push_back(server.session_manager);
  }
  // Outside the lock: a teardown stops a pipeline and may wait for it.
  for (const auto& manager : managers) manager->remove_all_active_sessions();
}

}  // namespace kvo_corvane
