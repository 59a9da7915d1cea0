// The list-receiving bus task: every use-servers command becomes a list of
// SignalingServerInfo records for the registry.

#include "kvo_corvane/bus/server_list_intake.hpp"

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "corvane/logging/logging.hpp"
#include "corvane/runtime/blocking_pool.hpp"
#include "corvane/runtime/race.hpp"
#include "corvane/runtime/text.hpp"
#include "corvane/runtime/spawn.hpp"
#include "corvane/runtime/text.hpp"

namespace kvo_corvane {
namespace {

namespace log = corvane::log;
namespace api = kvo_service_api;
using boost::asio::awaitable;

constexpr std::string_view kTarget = "kvo_corvane";
// A broker that does not answer a round trip within this is as good as lost.
constexpr std::chrono::milliseconds kRoundTripBound{5000};
// How long an attempt waits, after closing its connection, for the watch of
// its subscription to end.
constexpr std::chrono::seconds kWatchEndBound{10};

corvane::ServerCertificateValidation validation_of(const SignalingServersEntry& entry) {
  using Wire = api::OstrelStreamingUseSignalingServersCommandV1SignalingServersServerCertificateValidation;
  if (!entry.serverCertificateValidation) return corvane::ServerCertificateValidation::On;
  switch (*entry.serverCertificateValidation) {
    case Wire::On:
      return corvane::ServerCertificateValidation::On;
    case Wire::IgnoreAddress:
      return corvane::ServerCertificateValidation::IgnoreAddress;
    case Wire::Off:
      return corvane::ServerCertificateValidation::Off;
  }
  return corvane::ServerCertificateValidation::On;
}

// What the list subscription's watch hears: a connection event, or that the
// subscription was made.
struct ListConnectionEvent {
  bool subscribed = false;
  NatsClientEvent::Kind kind = NatsClientEvent::Kind::Connected;
};

// Keeps the process's list-subscription watch: in place once the broker has
// confirmed the subscription (a round trip after it was made, and after each
// reconnection, which makes it again), no longer once the connection is lost.
awaitable<void> watch_list_subscription(corvane::Receiver<ListConnectionEvent> events,
                                        std::weak_ptr<const api::KvoServiceApiClient> client) {
  bool subscribed = false;
  while (auto event = co_await events.receive()) {
    if (event->subscribed) subscribed = true;
    if (event->subscribed || event->kind == NatsClientEvent::Kind::Connected) {
      if (!subscribed) continue;
      // The last reference may go in the job: never on the runtime's threads.
      auto confirm = [client] {
        auto strong = client.lock();
        return strong && confirm_round_trip(*strong, kRoundTripBound).has_value();
      };
      const bool confirmed = co_await corvane::run_blocking(std::move(confirm));
      if (confirmed) list_subscription_watch().set_in_place(true);
    } else if (event->kind == NatsClientEvent::Kind::Disconnected || event->kind == NatsClientEvent::Kind::Closed) {
      list_subscription_watch().set_in_place(false);
    }
  }
}

awaitable<corvane::VoidResult> handle_lists(const api::KvoServiceApiClient& client,
                                            const ServerListSink& update_servers, const PasswordKey& key,
                                            corvane::Sender<ListConnectionEvent> watch) {
  // Only the newest list matters: one that arrives while another waits replaces it.
  const std::size_t waiting_limit = 1;
  auto subscription = co_await client.subscribe<api::OstrelStreamingUseSignalingServersOperation>(waiting_limit);
  if (!subscription) co_return std::unexpected(subscription.error().to_error());
  log::debug(kTarget, "Subscribe to OstrelStreamingUseSignalingServersCommandV1");
  watch.send(ListConnectionEvent{true});
  while (auto item = co_await subscription->next()) {
    if (const auto dropped = subscription->take_dropped(); dropped > 0) {
      log::warn(kTarget, "Left out {} OstrelStreamingUseSignalingServersCommandV1 messages: a newer one came before they were handled",
                dropped);
    }
    // One bad message costs nothing else: the subscription stays.
    if (!*item) {
      log::warn(kTarget, "Failed to receive signaling server information: {}", item->error().to_error().message());
      continue;
    }
    if (auto handled = handle_signaling_servers_available_event(update_servers, std::move(*item), key); !handled) {
      co_return std::unexpected(std::move(handled.error()));
    }
  }
  log::debug(kTarget, "Subscription to OstrelStreamingUseSignalingServersCommandV1 ended");
  co_return corvane::VoidResult{};
}

}  // namespace

corvane::Result<SignalingServerInfo> get_signaling_server_info(const SignalingServersEntry& entry,
                                                               const PasswordKey& key) {
  if (entry.port > std::numeric_limits<std::uint16_t>::max()) {
    log::warn(kTarget, "Signaling server '{}' left out: port {} is beyond 65535", entry.id, entry.port);
    return corvane::fail("port {} is beyond 65535", entry.port);
  }
  auto password = decrypt_password(entry.password, key);
  if (!password) {
    // Which entry, in the house's prefix for one server's lines.
    log::warn(kTarget, "<{}> - Failed to decrypt password: {}", corvane::outside_text(entry.id),
              password.error().message());
    return corvane::fail("Failed to decrypt password: {}", password.error().message());
  }
  return SignalingServerInfo{
      entry.id,       entry.address,        static_cast<std::uint16_t>(entry.port),
      entry.username, std::move(*password), validation_of(entry),
  };
}

ServerListSink update_servers_of(std::shared_ptr<SignalingServerManager> manager) {
  return
      [manager = std::move(manager)](std::vector<SignalingServerInfo> servers, std::vector<UnusableServer> unusable) {
        return manager->update_servers(std::move(servers), std::move(unusable));
      };
}

corvane::VoidResult handle_signaling_servers_available_event(const ServerListSink& update_servers,
                                                             SignalingServersItem item, const PasswordKey& key) {
  if (!item) return std::unexpected(item.error().to_error());
  const auto& entries = item->signalingServers;
  log::debug(kTarget, "Received information about {} signaling servers",
             entries.size() + item->rejectedSignalingServers.size());
  std::vector<SignalingServerInfo> servers;
  std::vector<UnusableServer> unusable;
  servers.reserve(entries.size());
  for (const auto& entry : entries) {
    auto info = get_signaling_server_info(entry, key);
    if (info) {
      servers.push_back(std::move(*info));
    } else {
      unusable.push_back(UnusableServer{entry.id, info.error().message()});
    }
  }
  // Records that could not be read are left out on their own; one that names
  // its id keeps that server's current connection, like any unusable record.
  for (const auto& rejected : item->rejectedSignalingServers) {
    if (rejected.id) {
      log::warn(kTarget, "Signaling server '{}' left out: {}", corvane::outside_text(*rejected.id), rejected.reason);
      unusable.push_back(UnusableServer{*rejected.id, rejected.reason});
    } else {
      log::warn(kTarget, "Signaling server record {} of the list left out: {}", rejected.index + 1, rejected.reason);
    }
  }
  return update_servers(std::move(servers), std::move(unusable));
}

corvane::VoidResult handle_signaling_servers_available_event(SignalingServerManager& manager, SignalingServersItem item,
                                                             const PasswordKey& key) {
  return handle_signaling_servers_available_event(
      [&manager](std::vector<SignalingServerInfo> servers, std::vector<UnusableServer> unusable) {
        return manager.update_servers(std::move(servers), std::move(unusable));
      },
      std::move(item), key);
}

awaitable<corvane::VoidResult> receive_signaling_servers_inner(const ServerListSink& update_servers) {
  auto key = read_password_key();
  if (!key) co_return std::unexpected(std::move(key.error()));
  // This connection's events are not logged; they only keep the watch of
  // the list subscription.
  auto [watch_sender, watch_receiver] = corvane::make_channel<ListConnectionEvent>();
  std::string instance = "signaling-servers";
  // The client takes this back when it is released below, however the attempt ends.
  NatsEventCallback forward = [to_watch = watch_sender](const NatsClientEvent& event) {
    to_watch.send(ListConnectionEvent{false, event.kind});
  };
  auto connected = co_await get_kvo_service_api_client(std::move(instance), std::move(forward));
  corvane::Sender<ListConnectionEvent> subscribed_sender = std::move(watch_sender);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  auto client = std::make_shared<const api::KvoServiceApiClient>(std::move(*connected));

  // The watch ends when its channel closes: with the connection, once the
  // lists are no longer handled.
  auto [ended_sender, ended] = corvane::make_channel<std::monostate>();
  auto executor = co_await boost::asio::this_coro::executor;
  std::weak_ptr<const api::KvoServiceApiClient> weak_client = client;
  auto watch_task = [](corvane::Receiver<ListConnectionEvent> events,
                       std::weak_ptr<const api::KvoServiceApiClient> weak,
                       corvane::Sender<std::monostate> on_end) -> awaitable<void> {
    co_await watch_list_subscription(std::move(events), std::move(weak));
  }(std::move(watch_receiver), std::move(weak_client), std::move(ended_sender));
  corvane::spawn(executor, std::move(watch_task));

  auto result = co_await handle_lists(*client, update_servers, *key, std::move(subscribed_sender));

  // Closing the connection may wait for the client's threads: not on the
  // runtime's. (Named arguments only for coroutine calls: g++ 12.2 destroys a
  // temporary twice when it must live across a co_await; matches GCC bug 100611.)
  auto release = [client = std::move(client)]() mutable { client.reset(); };
  // With the connection went its callback's sender: the watch's channel closes.
  co_await corvane::run_blocking(std::move(release));
  auto ended_wait = ended.receive();
  auto bound_wait = corvane::timer_delay(kWatchEndBound);
  co_await corvane::race(std::move(ended_wait), std::move(bound_wait));
  list_subscription_watch().set_in_place(false);
  co_return result;
}

awaitable<void> receive_signaling_servers(ServerListSink update_servers, corvane::Delay delay) {
  for (;;) {
    auto result = co_await receive_signaling_servers_inner(update_servers);
    if (!result) log::warn(kTarget, "Failed to receive signaling server information: {}", result.error().message());
    log::debug(kTarget, "Delay {} seconds before reconnect", kBusReconnectDelay.count());
    co_await delay(kBusReconnectDelay);
  }
}

awaitable<void> receive_signaling_servers(std::shared_ptr<SignalingServerManager> manager) {
  ServerListSink update_servers = update_servers_of(std::move(manager));
  corvane::Delay delay;
  co_await receive_signaling_servers(std::move(update_servers), std::move(delay));
}

}  // namespace kvo_corvane
