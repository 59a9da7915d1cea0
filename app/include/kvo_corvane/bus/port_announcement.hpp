#pragma once

// The port-announcing bus task: publishes the HTTPS server's port whenever
// its bus connection comes up and whenever a publish command arrives. Logs
// every failure, waits 30 seconds and connects again, for the life of the
// process. Log target: "kvo_corvane".

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "corvane/runtime/channel.hpp"
#include "corvane/runtime/delay.hpp"
#include "corvane/runtime/error.hpp"
#include "kvo_corvane/bus/bus_connection.hpp"
#include "kvo_service_api/client.hpp"
#include "kvo_service_api/errors.hpp"

namespace kvo_corvane {

// Task body, never returns: one attempt after the other, 30 s apart.
boost::asio::awaitable<void> publish_server_tcp_port_events(std::uint16_t server_port);
boost::asio::awaitable<void> publish_server_tcp_port_events(std::uint16_t server_port, corvane::Delay delay);

// One attempt: publishes the port on every connected event and on every
// publish command; a command that does not decode is skipped with a WARN. Returns when the command subscription ends,
// or with the error that ended it; the connection is closed and its status-event task has ended when it returns.
boost::asio::awaitable<corvane::VoidResult> publish_server_tcp_port_events_inner(std::uint16_t server_port);

// Handles one connection's events until their channel closes. Holds the
// client without keeping it alive, so that the attempt releasing it closes
// the connection, which closes the channel. Each item of `list_in_place`
// says that the server-list subscription came into place: an announcement
// made while it was not is made again then.
boost::asio::awaitable<void> receive_client_status_events(
    corvane::Receiver<NatsClientEvent> status, std::weak_ptr<const kvo_service_api::KvoServiceApiClient> client,
    std::uint16_t server_port, std::optional<corvane::Receiver<std::monostate>> list_in_place);

boost::asio::awaitable<std::expected<void, kvo_service_api::PublishError>> publish_server_tcp_port(
    const kvo_service_api::KvoServiceApiClient& client, std::uint16_t server_port);

}  // namespace kvo_corvane
