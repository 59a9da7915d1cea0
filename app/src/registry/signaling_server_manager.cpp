#include "kvo_corvane/registry/signaling_server_manager.hpp"

#include <functional>
#include <string_view>
#include <unordered_map>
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
  const std::lock_guard update(update_mutex_);

  // One record per id: the last in list order. Equal copies count once.
  std::vector<SignalingServerInfo> records;
  {
    std::unordered_map<std::string, std::size_t> last;
    for (std::size_t i = 0; i < servers.size(); ++i) last[servers[i].id] = i;
    for (std::size_t i = 0; i < servers.size(); ++i) {
      const std::size_t kept = last.at(servers[i].id);
      if (kept != i && servers[kept] != servers[i])
        corvane::log::warn(kTarget, "Signaling server {} is listed more than once: its last record is used",
                           servers[i].id);
    }
    for (std::size_t i = 0; i < servers.size(); ++i)
      if (last.at(servers[i].id) == i) records.push_back(std::move(servers[i]));
  }

  // Plan under the lock: a copy of what is held.
  std::unordered_map<std::string, SignalingServerInfo> held;
  {
    auto guard = servers_.write();
    if (!guard) return corvane::fail("Failed to acquire servers lock: {}", guard.error());
    for (const auto& [id, server] : **guard) held.emplace(id, server.info);
  }

  std::unordered_set<std::string_view> listed_ids;
  for (const auto& info : records) listed_ids.insert(info.id);
  // The list still names these servers: one bad record is no request to remove them.
  for (const auto& server : unusable) {
    if (listed_ids.contains(server.id)) continue;
    listed_ids.insert(server.id);
    if (held.contains(server.id))
      corvane::log::warn(kTarget, "Signaling server {} keeps its current connection: {}", server.id, server.reason);
  }
  std::vector<std::string> gone;
  for (const auto& [id, info] : held) {
    if (listed_ids.contains(id)) continue;
    corvane::log::info(kTarget, "Remove signaling server {} at {}:{}", id, info.address, info.port);
    gone.push_back(id);
  }

  // Build outside the lock.
  std::vector<SignalingServer> built;
  for (const auto& info : records) {
    const auto it = held.find(info.id);
    if (it != held.end() && it->second == info) continue;
    auto server = make_server(info);
    if (server) {
      built.push_back(std::move(*server));
    } else if (it != held.end()) {
      corvane::log::warn(kTarget, "Signaling server {} keeps its current connection: {}", info.id,
                         server.error().message());
    } else {
      corvane::log::warn(kTarget, "Failed to add signaling server {}: {}", info.id, server.error().message());
    }
  }

  // Commit under the lock.
  std::vector<SignalingServer> removed;
  std::vector<SignalingServer> replaced;
  {
    auto guard = servers_.write();
    if (!guard) {
      for (auto& server : built) server.task.cancel();
      return corvane::fail("Failed to acquire servers lock: {}", guard.error());
    }
    ServerMap& map = **guard;
    for (const auto& id : gone) {
      auto node = map.extract(id);
      if (!node.empty()) removed.push_back(std::move(node.mapped()));
    }
    for (auto& server : built) {
      auto it = map.find(server.id);
      if (it == map.end()) {
        std::string id = server.id;
        map.emplace(std::move(id), std::move(server));
      } else {
        replaced.push_back(std::exchange(it->second, std::move(server)));
      }
    }
  }

  // What left the map goes after unlocking. A server that the list no longer
  // names ends with its sessions; one replaced by a changed record leaves its
  // sessions to their own teardown (their media does not need it).
  for (auto& server : replaced) {
    server.task.cancel();
    server.session_manager->close(false);
  }
  for (auto& server : removed) {
    server.task.cancel();
    server.session_manager->close(true);
  }
  return {};
}

corvane::Result<SignalingServer> SignalingServerManager::make_server(const SignalingServerInfo& info) const {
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
  return SignalingServer{info.id, info, std::move(*connection), std::move(session_manager), std::move(task)};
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
