#pragma once

// The list-receiving bus task: every use-servers command becomes a list of
// SignalingServerInfo records (passwords decrypted) for the registry. Logs
// every failure, waits 30 seconds and connects again, for the life of the
// process. Log target: "kvo_corvane".

#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane/runtime/delay.hpp"
#include "corvane/runtime/error.hpp"
#include "kvo_corvane/bus/bus_connection.hpp"
#include "kvo_corvane/bus/signaling_password.hpp"
#include "kvo_corvane/registry/signaling_server_manager.hpp"
#include "kvo_service_api/client.hpp"
#include "kvo_service_api/operations.hpp"
#include "kvo_service_api/types.hpp"

namespace kvo_corvane {

using SignalingServersCommand = kvo_service_api::OstrelStreamingUseSignalingServersCommandV1;
using SignalingServersEntry = kvo_service_api::OstrelStreamingUseSignalingServersCommandV1SignalingServers;
using SignalingServersItem =
    kvo_service_api::Subscription<kvo_service_api::OstrelStreamingUseSignalingServersOperation>::Item;

// The record of one entry, or (with a WARN line) the reason why there is
// none: its password does not decrypt or its port is beyond 65535.
corvane::Result<SignalingServerInfo> get_signaling_server_info(const SignalingServersEntry& entry,
                                                               const PasswordKey& key);

// Where the records of each received list go: SignalingServerManager::update_servers,
// with the listed servers whose records could not be made.
using ServerListSink =
    std::function<corvane::VoidResult(std::vector<SignalingServerInfo>, std::vector<UnusableServer>)>;
ServerListSink update_servers_of(std::shared_ptr<SignalingServerManager> manager);

// One item of the subscription: an error item is returned as the error;
// a list is turned into records, handed to `update_servers` whole, and its
// error returned.
corvane::VoidResult handle_signaling_servers_available_event(const ServerListSink& update_servers,
                                                             SignalingServersItem item, const PasswordKey& key);
corvane::VoidResult handle_signaling_servers_available_event(SignalingServerManager& manager, SignalingServersItem item,
                                                             const PasswordKey& key);

// Task body, never returns: one attempt after the other, 30 s apart.
boost::asio::awaitable<void> receive_signaling_servers(std::shared_ptr<SignalingServerManager> manager);
boost::asio::awaitable<void> receive_signaling_servers(ServerListSink update_servers, corvane::Delay delay);

// One attempt: reads the password key, connects, and handles the lists one
// after the other; a command that does not decode is skipped with a WARN.
// Returns when the subscription ends, or with the error that ended it; the
// connection is closed when it returns.
boost::asio::awaitable<corvane::VoidResult> receive_signaling_servers_inner(const ServerListSink& update_servers);

}  // namespace kvo_corvane
