// The bus connection: connect options, the NATS client's callbacks and its events.

#include "kvo_corvane/bus/bus_connection.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>
#include <nats/nats.h>
#include <openssl/x509.h>

#include "corvane/runtime/blocking_pool.hpp"
#include "corvane/runtime/panic.hpp"
#include "corvane/runtime/platform.hpp"
#include "kvo_corvane/os_var.hpp"

namespace kvo_corvane {
namespace {

namespace api = kvo_service_api;
using boost::asio::awaitable;

constexpr std::int64_t kConnectTimeoutMs = 10'000;

// The caller's event callback, as the NATS client's threads reach it. The
// client calls `on_closed` last; that call frees it.
struct EventRelay {
  NatsEventCallback on_event;

  void deliver(NatsClientEvent event) const {
    corvane::run_guarded([&] { on_event(event); });
  }
};

EventRelay* relay_of(void* closure) { return static_cast<EventRelay*>(closure); }

NatsClientEvent event_of(NatsClientEvent::Kind kind) {
  NatsClientEvent event;
  event.kind = kind;
  return event;
}

void on_connected(natsConnection*, void* closure) {
  relay_of(closure)->deliver(event_of(NatsClientEvent::Kind::Connected));
}
void on_disconnected(natsConnection*, void* closure) {
  relay_of(closure)->deliver(event_of(NatsClientEvent::Kind::Disconnected));
}
void on_lame_duck(natsConnection*, void* closure) {
  relay_of(closure)->deliver(event_of(NatsClientEvent::Kind::LameDuckMode));
}
void on_closed(natsConnection*, void* closure) {
  auto* relay = relay_of(closure);
  relay->deliver(event_of(NatsClientEvent::Kind::Closed));
  corvane::run_guarded([&] { delete relay; });
}

void on_error(natsConnection* nc, natsSubscription* sub, natsStatus err, void* closure) {
  NatsClientEvent event;
  corvane::run_guarded([&] {
    if (err == NATS_SLOW_CONSUMER) {
      event.kind = NatsClientEvent::Kind::SlowConsumer;
      event.subscription = sub != nullptr ? static_cast<std::uint64_t>(natsSubscription_GetID(sub)) : 0;
      return;
    }
    // The broker's own text, when it sent one (for example a permissions violation).
    const char* last = nullptr;
    natsConnection_GetLastError(nc, &last);
    const bool from_server = err == NATS_NOT_PERMITTED || err == NATS_PROTOCOL_ERROR;
    event.kind = from_server ? NatsClientEvent::Kind::ServerError : NatsClientEvent::Kind::ClientError;
    event.text = (last != nullptr && *last != '\0') ? last : natsStatus_GetText(err);
  });
  relay_of(closure)->deliver(std::move(event));
}

// The trust store file OpenSSL reads by default; SSL_CERT_FILE replaces it.
std::string trust_store_file() {
  if (auto value = corvane::platform::env_var(X509_get_default_cert_file_env()); value && !value->empty()) {
    return *value;
  }
  return X509_get_default_cert_file();
}

struct OptionsDeleter {
  void operator()(natsOptions* opts) const noexcept { natsOptions_Destroy(opts); }
};

struct ConnectSettings {
  std::string port;
  std::string certificate_path;
  std::string private_key_path;
};

// Blocking: natsConnection_Connect makes its first attempt before returning.
corvane::Result<api::NatsClient> connect_to_broker(const ConnectSettings& settings, NatsEventCallback on_event) {
  const auto nats_failure = [](natsStatus s) { return corvane::Error(api::last_nats_error(s).text); };

  natsOptions* raw_opts = nullptr;
  natsStatus s = natsOptions_Create(&raw_opts);
  if (s != NATS_OK) return std::unexpected(nats_failure(s));
  std::unique_ptr<natsOptions, OptionsDeleter> opts(raw_opts);

  auto relay = std::make_unique<EventRelay>(EventRelay{std::move(on_event)});
  const std::string url = "localhost:" + settings.port;
  const std::string trust_store = trust_store_file();
  s = natsOptions_SetURL(raw_opts, url.c_str());
  if (s == NATS_OK) s = natsOptions_SetSecure(raw_opts, true);
  if (s == NATS_OK) s = natsOptions_LoadCATrustedCertificates(raw_opts, trust_store.c_str());
  if (s == NATS_OK) {
    s = natsOptions_LoadCertificatesChain(raw_opts, settings.certificate_path.c_str(),
                                          settings.private_key_path.c_str());
  }
  if (s == NATS_OK) s = natsOptions_SetTimeout(raw_opts, kConnectTimeoutMs);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(raw_opts, -1);
  if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(raw_opts, true, on_connected, relay.get());
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(raw_opts, on_connected, relay.get());
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(raw_opts, on_disconnected, relay.get());
  if (s == NATS_OK) s = natsOptions_SetLameDuckModeCB(raw_opts, on_lame_duck, relay.get());
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(raw_opts, on_error, relay.get());
  if (s == NATS_OK) s = natsOptions_SetClosedCB(raw_opts, on_closed, relay.get());
  if (s != NATS_OK) return std::unexpected(nats_failure(s));

  natsConnection* nc = nullptr;
  s = natsConnection_Connect(&nc, raw_opts);
  if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) {
    // No connection was made, so nothing will call back: the relay goes here.
    return std::unexpected(nats_failure(s));
  }
  EventRelay* owned_by_connection = relay.release();
  // The client reports only connections made in the background; one made
  // within the call is reported here, like every later one.
  if (s == NATS_OK) owned_by_connection->deliver(event_of(NatsClientEvent::Kind::Connected));
  return api::adopt_nats_connection(nc);
}

}  // namespace

std::string event_text(const NatsClientEvent& event) {
  switch (event.kind) {
    case NatsClientEvent::Kind::Connected:
      return "connected";
    case NatsClientEvent::Kind::Disconnected:
      return "disconnected";
    case NatsClientEvent::Kind::LameDuckMode:
      return "lame duck mode detected";
    case NatsClientEvent::Kind::Draining:
      return "draining";
    case NatsClientEvent::Kind::Closed:
      return "closed";
    case NatsClientEvent::Kind::SlowConsumer:
      return fmt::format("slow consumers for subscription {}", event.subscription);
    case NatsClientEvent::Kind::ServerError:
      return fmt::format("server error: {}", event.text);
    case NatsClientEvent::Kind::ClientError:
      return fmt::format("client error: {}", event.text);
  }
  return "unknown event";
}

awaitable<corvane::Result<api::KvoServiceApiClient>> get_kvo_service_api_client(std::string instance,
                                                                                NatsEventCallback on_event) {
  ConnectSettings settings;
  auto port = get_os_var_string("KVO_NATS_BROKER_PORT");
  if (!port) co_return std::unexpected(std::move(port.error()));
  settings.port = std::move(*port);
  auto certificate = get_os_var_string("KVO_CLIENT_CERTIFICATE_PATH");
  if (!certificate) co_return std::unexpected(std::move(certificate.error()));
  settings.certificate_path = std::move(*certificate);
  auto key = get_os_var_string("KVO_CLIENT_PRIVATE_KEY_PATH");
  if (!key) co_return std::unexpected(std::move(key.error()));
  settings.private_key_path = std::move(*key);

  auto connect = [settings = std::move(settings), on_event = std::move(on_event)]() mutable {
    return connect_to_broker(settings, std::move(on_event));
  };
  auto connected = co_await corvane::run_blocking(std::move(connect));
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  co_return api::KvoServiceApiClient(std::move(*connected), api::ApplicationInstanceId("norq_corvane", instance));
}

}  // namespace kvo_corvane
