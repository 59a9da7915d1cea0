// The port-announcing bus task.

#include "kvo_corvane/bus/port_announcement.hpp"

#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane/logging/logging.hpp"
#include "corvane/runtime/blocking_pool.hpp"
#include "corvane/runtime/race.hpp"
#include "corvane/runtime/spawn.hpp"

namespace kvo_corvane {
namespace {

namespace log = corvane::log;
namespace api = kvo_service_api;
using boost::asio::awaitable;

constexpr std::string_view kTarget = "kvo_corvane";
// How long an attempt waits, after closing its connection, for the last
// connection event (closed) to reach its status-event task.
constexpr std::chrono::seconds kStatusTaskEndBound{10};

// Closing a connection may wait for the client's threads: never on the runtime's.
//
// Coroutine calls in this module take named arguments only: g++ 12.2 destroys
// a temporary twice when it must live across the suspension of a co_await
// (matches GCC bug 100611; drop this once the oldest supported g++ has the fix).
awaitable<void> release_off_runtime(std::shared_ptr<const api::KvoServiceApiClient> client) {
  auto release = [client = std::move(client)]() mutable { client.reset(); };
  co_await corvane::run_blocking(std::move(release));
}

awaitable<corvane::VoidResult> handle_publish_commands(const api::KvoServiceApiClient& client,
                                                       std::uint16_t server_port) {
  auto subscription = co_await client.subscribe<api::OstrelStreamingPublishStreamServerInfoOperation>();
  if (!subscription) co_return std::unexpected(subscription.error().to_error());
  log::debug(kTarget, "Subscribe to OstrelStreamingPublishStreamServerInfoCommandV1");
  while (auto item = co_await subscription->next()) {
    if (const auto dropped = subscription->take_dropped(); dropped > 0) {
      log::warn(kTarget, "Dropped {} OstrelStreamingPublishStreamServerInfoCommandV1 messages: more came than could wait",
                dropped);
    }
    // One bad message costs nothing else: the subscription stays.
    if (!*item) {
      log::warn(kTarget, "Failed to handle server TCP port publication: {}", item->error().to_error().message());
      continue;
    }
    log::debug(kTarget, "Received event: {}", api::debug_text(**item));
    auto published = co_await publish_server_tcp_port(client, server_port);
    if (!published) co_return std::unexpected(published.error().to_error());
  }
  log::debug(kTarget, "Subscription to OstrelStreamingPublishStreamServerInfoCommandV1 ended");
  co_return corvane::VoidResult{};
}

}  // namespace

awaitable<std::expected<void, api::PublishError>> publish_server_tcp_port(const api::KvoServiceApiClient& client,
                                                                          std::uint16_t server_port) {
  log::debug(kTarget, "Publish server TCP port");
  co_return co_await client.publish<api::OstrelStreamingStreamServerInfoOperation>(
      api::OstrelStreamingStreamServerInfoEventV1{static_cast<std::uint64_t>(server_port)});
}

awaitable<void> receive_client_status_events(corvane::Receiver<NatsClientEvent> status,
                                             std::weak_ptr<const api::KvoServiceApiClient> client,
                                             std::uint16_t server_port,
                                             std::optional<corvane::Receiver<std::monostate>> list_in_place) {
  log::debug(kTarget, "Process NATS client status events");
  bool connected = false;
  // The last announcement went out while no list subscription was in place.
  bool unanswerable = false;
  const auto announce = [&]() -> awaitable<void> {
    // Gone only when the attempt has already let go of its connection.
    auto strong = client.lock();
    if (!strong) co_return;
    unanswerable = !list_subscription_watch().in_place();
    auto published = co_await publish_server_tcp_port(*strong, server_port);
    if (!published) log::warn(kTarget, "Failed to publish server TCP port message: {}", published.error().text());
  };
  for (;;) {
    std::optional<NatsClientEvent> event;
    if (list_in_place) {
      auto status_wait = status.receive();
      auto list_wait = list_in_place->receive();
      auto first = co_await corvane::race(std::move(status_wait), std::move(list_wait));
      if (first.index() == 1) {
        if (!std::get<1>(first)) {
          list_in_place.reset();
        } else if (connected && unanswerable) {
          log::debug(kTarget, "Server list subscription in place: announce the port again");
          co_await announce();
        }
        continue;
      }
      event = std::get<0>(std::move(first));
    } else {
      event = co_await status.receive();
    }
    if (!event) break;
    log::debug(kTarget, "NATS client status updated: {}", event_text(*event));
    if (event->kind == NatsClientEvent::Kind::Disconnected || event->kind == NatsClientEvent::Kind::Closed)
      connected = false;
    if (event->kind != NatsClientEvent::Kind::Connected) continue;
    connected = true;
    co_await announce();
  }
  log::debug(kTarget, "End processing NATS client status events");
}

awaitable<corvane::VoidResult> publish_server_tcp_port_events_inner(std::uint16_t server_port) {
  auto [status_sender, status_receiver] = corvane::make_channel<NatsClientEvent>();
  auto sender = std::make_shared<corvane::Sender<NatsClientEvent>>(std::move(status_sender));
  std::string instance = "stream-server-info";
  NatsEventCallback forward = [sender](const NatsClientEvent& event) {
    if (!sender->send(event)) log::warn(kTarget, "Failed to enqueue NATS client status event: {}", "channel closed");
  };
  auto connected = co_await get_kvo_service_api_client(std::move(instance), std::move(forward));
  // From here on the connection's callback holds the only sender.
  sender.reset();
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  auto client = std::make_shared<const api::KvoServiceApiClient>(std::move(*connected));

  // The status-event task holds this sender; its end closes the channel.
  auto [ended_sender, ended] = corvane::make_channel<std::monostate>();
  auto executor = co_await boost::asio::this_coro::executor;
  std::weak_ptr<const api::KvoServiceApiClient> weak_client = client;
  // Each time the list subscription comes into place, for as long as the attempt runs.
  auto [in_place_sender, in_place_receiver] = corvane::make_channel<std::monostate>();
  auto in_place = std::make_shared<corvane::Sender<std::monostate>>(std::move(in_place_sender));
  auto listening = list_subscription_watch().listen([in_place] { in_place->send(std::monostate{}); });
  in_place.reset();
  // `on_end` is only held: its release when the task ends closes `ended`.
  auto status_task = [](corvane::Receiver<NatsClientEvent> status, std::weak_ptr<const api::KvoServiceApiClient> weak,
                        std::uint16_t port, corvane::Receiver<std::monostate> list_in_place,
                        corvane::Sender<std::monostate> on_end) -> awaitable<void> {
    std::optional<corvane::Receiver<std::monostate>> list(std::move(list_in_place));
    co_await receive_client_status_events(std::move(status), std::move(weak), port, std::move(list));
  }(std::move(status_receiver), std::move(weak_client), server_port, std::move(in_place_receiver),
    std::move(ended_sender));
  corvane::spawn(executor, std::move(status_task));

  auto result = co_await handle_publish_commands(*client, server_port);

  co_await release_off_runtime(std::move(client));
  auto ended_wait = ended.receive();
  auto bound_wait = corvane::timer_delay(kStatusTaskEndBound);
  auto first = co_await corvane::race(std::move(ended_wait), std::move(bound_wait));
  if (first.index() == 1) {
    log::warn(kTarget, "NATS client status events still running {} seconds after their connection was released",
              kStatusTaskEndBound.count());
  }
  co_return result;
}

awaitable<void> publish_server_tcp_port_events(std::uint16_t server_port) {
  corvane::Delay delay;
  co_await publish_server_tcp_port_events(server_port, std::move(delay));
}

awaitable<void> publish_server_tcp_port_events(std::uint16_t server_port, corvane::Delay delay) {
  for (;;) {
    auto result = co_await publish_server_tcp_port_events_inner(server_port);
    if (!result) log::warn(kTarget, "Failed to handle server TCP port publication: {}", result.error().message());
    log::debug(kTarget, "Delay {} seconds before reconnect", kBusReconnectDelay.count());
    co_await delay(kBusReconnectDelay);
  }
}

}  // namespace kvo_corvane
