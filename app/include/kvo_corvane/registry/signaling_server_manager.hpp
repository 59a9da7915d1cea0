#pragma once

// The registry of signaling servers: one entry per server id with its
// settings, its WebSocket connection (and connection task) and its
// SessionManager. Shared by the main task, the GET "/mkv" handler and the
// bus task that receives the server lists.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "corvane/runtime/error.hpp"
#include "corvane/runtime/poison_lock.hpp"
#include "corvane/runtime/spawn.hpp"
#include "corvane/signaling/signaling_server_connection.hpp"
#include "corvane/signaling/signaling_server_message.hpp"

namespace corvane {
class SessionManager;
}

namespace kvo_corvane {

// One signaling server after intake (password decrypted).
struct SignalingServerInfo {
  std::string id;
  std::string address;
  std::uint16_t port = 0;
  std::string username;
  std::string password;  // plain text: never log it
  corvane::ServerCertificateValidation server_certificate_validation = corvane::ServerCertificateValidation::On;

  friend bool operator==(const SignalingServerInfo&, const SignalingServerInfo&) = default;
};

// Over all six fields, so that equal records hash alike.
struct SignalingServerInfoHash {
  std::size_t operator()(const SignalingServerInfo& info) const noexcept;
};

// One registry entry.
struct SignalingServer {
  std::string id;
  SignalingServerInfo info;
  std::shared_ptr<corvane::BodyWornSignalingServerConnection> connection;
  std::shared_ptr<corvane::SessionManager> session_manager;
  // The connection task; stopped when the entry is replaced or removed.
  corvane::TaskHandle task;
};

// A server that a list names but whose record could not be made (a password
// that does not decrypt, a port beyond 65535), and why.
struct UnusableServer {
  std::string id;
  std::string reason;
};

// What get_server hands out: the server's SessionManager and the sender of
// its connection's outgoing queue (the one the connection holds).
struct SignalingServerHandle {
  std::shared_ptr<corvane::SessionManager> session_manager;
  corvane::OutgoingSender outgoing_sender;
};

class SignalingServerManager {
 public:
  using ServerMap = std::unordered_map<std::string, SignalingServer>;

  // An empty registry; connection tasks are spawned on `executor`.
  explicit SignalingServerManager(boost::asio::any_io_executor executor);
  static std::shared_ptr<SignalingServerManager> create(boost::asio::any_io_executor executor) {
    return std::make_shared<SignalingServerManager>(std::move(executor));
  }
  SignalingServerManager(const SignalingServerManager&) = delete;
  SignalingServerManager& operator=(const SignalingServerManager&) = delete;
  // Stops every connection task.
  ~SignalingServerManager();

  // One record per id, the last in list order (a WARN names the id of each
  // other record that differs from it). Adds every record not already held
  // field for field; entries whose id the list no longer names are removed.
  // Every record is tried: one whose connection cannot be created is left
  // out with a WARN naming its id and the reason, and a server already held
  // under that id keeps its current entry and connection; so does a server
  // named in `unusable`. A removed or replaced entry has its connection task
  // stopped and its waiting requests answered at once; the sessions of a
  // removed server end, each with a WARN. Fails only on the poisoned lock.
  //
  // The write lock is held for the map steps only: connections (whose TLS
  // context reads the trust store from disk) are built and their tasks
  // spawned outside it, and what leaves the map is dropped after it.
  corvane::VoidResult update_servers(std::vector<SignalingServerInfo> servers,
                                     std::vector<UnusableServer> unusable = {});

  // Errors: "Signaling server {} is unknown." and the poisoned-lock text.
  corvane::Result<SignalingServerHandle> get_server(std::string_view id) const;

  // The end of the run: every server's active sessions are torn down, so
  // that no pull loop keeps streaming into a body nobody reads.
  void end_all_sessions();

 private:
  // The lock, for tests (src/registry/signaling_server_manager_internal.hpp).
  friend struct SignalingServerManagerInternals;

  // A new entry with its connection task running; no lock held.
  corvane::Result<SignalingServer> make_server(const SignalingServerInfo& info) const;

  boost::asio::any_io_executor executor_;
  // One update at a time, from plan to commit; never held by get_server.
  std::mutex update_mutex_;
  corvane::PoisonLock<ServerMap> servers_;
};

}  // namespace kvo_corvane

template <>
struct std::hash<kvo_corvane::SignalingServerInfo> : kvo_corvane::SignalingServerInfoHash {};
