// The bus connection: connect options, the NATS client's callbacks and its events.

#include "kvo_corvane/bus/bus_connection.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nats/nats.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "corvane/logging/logging.hpp"
#include "corvane/runtime/blocking_pool.hpp"
#include "corvane/runtime/openssl.hpp"
#include "corvane/runtime/panic.hpp"
#include "corvane/runtime/platform.hpp"
#include "corvane/runtime/text.hpp"
#include "kvo_corvane/operator_file.hpp"
#include "kvo_corvane/os_var.hpp"

namespace kvo_corvane {
namespace {

namespace log = corvane::log;
namespace api = kvo_service_api;
using boost::asio::awaitable;

constexpr std::string_view kTarget = "kvo_corvane";
constexpr std::int64_t kConnectTimeoutMs = 10'000;

// The caller's callback and the connection's owner, shared: the owner takes
// the callback back when it closes the connection, so that a call still under
// way ends first and none follows (the client calls back from its own threads
// until its last one, `on_closed`, which may come after the owner, and the
// runtime the callback posts to, are gone).
struct CallbackHold {
  std::mutex mutex;
  NatsEventCallback on_event;
  // Set before the program closes the connection itself: no loss to report.
  std::atomic<bool> closing{false};
};

// The caller's event callback, as the NATS client's threads reach it. The
// client calls `on_closed` last; that call frees it.
struct EventRelay {
  std::shared_ptr<CallbackHold> hold = std::make_shared<CallbackHold>();
  std::string url;
  std::string instance;
  // A lost connection is reported once, not again for each failed retry;
  // a connection that comes up re-arms it.
  std::atomic<bool> outage_reported{false};

  void deliver(NatsClientEvent event) const {
    const std::lock_guard lock(hold->mutex);
    if (hold->on_event) corvane::run_guarded([&] { hold->on_event(event); });
  }

  void report_loss(natsConnection* nc) {
    if (hold->closing.load() || outage_reported.exchange(true)) return;
    corvane::run_guarded([&] {
      const char* last = nullptr;
      natsConnection_GetLastError(nc, &last);
      const std::string reason = (last != nullptr && *last != '\0') ? last : natsStatus_GetText(NATS_CONNECTION_CLOSED);
      log::warn(kTarget, "Lost NATS connection to {} ({}): {}; retrying in the background", url, instance, reason);
    });
  }
};

EventRelay* relay_of(void* closure) { return static_cast<EventRelay*>(closure); }

NatsClientEvent event_of(NatsClientEvent::Kind kind) {
  NatsClientEvent event;
  event.kind = kind;
  return event;
}

void on_connected(natsConnection*, void* closure) {
  relay_of(closure)->outage_reported.store(false);
  relay_of(closure)->deliver(event_of(NatsClientEvent::Kind::Connected));
}
void on_disconnected(natsConnection* nc, void* closure) {
  relay_of(closure)->report_loss(nc);
  relay_of(closure)->deliver(event_of(NatsClientEvent::Kind::Disconnected));
}
void on_lame_duck(natsConnection*, void* closure) {
  relay_of(closure)->deliver(event_of(NatsClientEvent::Kind::LameDuckMode));
}
void on_closed(natsConnection* nc, void* closure) {
  auto* relay = relay_of(closure);
  relay->report_loss(nc);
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

// The NATS client's text for a failed connect made on this thread and, when
// the TLS library queued a reason that the text does not hold (a broker
// refusing the client certificate reads as a plain end of stream), that too.
std::string connect_failure_text(natsStatus status) {
  std::string text = api::last_nats_error(status).text;
  const std::string tls = corvane::openssl_error_text("");
  if (!tls.empty() && text.find(tls) == std::string::npos) text += fmt::format(" (TLS: {})", tls);
  // A write that met the broker's close (after it refused our certificate,
  // before its alert was read) has no text of its own.
  constexpr std::string_view kNoText = ": (null)";
  if (tls.empty() && text.ends_with(kNoText))
    text.replace(text.size() - kNoText.size() + 2, kNoText.size() - 2, "the broker closed the connection");
  return text;
}

// A port as the operator writes one: decimal digits only, 1 to 65535.
bool is_port_number(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// Files the NATS client reads itself: refused here when they are no regular
// file or too large. One that does not exist is left to the client, whose
// text says so.
corvane::VoidResult check_client_file(const std::string& variable, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  std::string reason;
  if (!S_ISREG(st.st_mode)) {
    reason = "not a regular file";
  } else if (static_cast<std::uintmax_t>(st.st_size) > kOperatorFileLimit) {
    reason = fmt::format("larger than {} bytes", kOperatorFileLimit);
  } else {
    return {};
  }
  return corvane::fail(fmt::format("File '{}' of environment variable '{}' cannot be used: {}", path, variable, reason));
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
corvane::Result<api::NatsClient> connect_to_broker(const ConnectSettings& settings, std::string instance,
                                                   NatsEventCallback on_event) {
  const auto nats_failure = [](natsStatus s) { return corvane::Error(api::last_nats_error(s).text); };

  natsOptions* raw_opts = nullptr;
  natsStatus s = natsOptions_Create(&raw_opts);
  if (s != NATS_OK) return std::unexpected(nats_failure(s));
  std::unique_ptr<natsOptions, OptionsDeleter> opts(raw_opts);

  const std::string url = "localhost:" + settings.port;
  auto relay = std::make_unique<EventRelay>();
  relay->hold->on_event = std::move(on_event);
  relay->url = url;
  relay->instance = std::move(instance);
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
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(raw_opts, on_connected, relay.get());
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(raw_opts, on_disconnected, relay.get());
  if (s == NATS_OK) s = natsOptions_SetLameDuckModeCB(raw_opts, on_lame_duck, relay.get());
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(raw_opts, on_error, relay.get());
  if (s == NATS_OK) s = natsOptions_SetClosedCB(raw_opts, on_closed, relay.get());
  if (s != NATS_OK) return std::unexpected(nats_failure(s));

  // A first connection without the background retry: its failure comes
  // with the client's reason, which the background retry keeps to itself.
  natsConnection* nc = nullptr;
  ERR_clear_error();
  s = natsConnection_Connect(&nc, raw_opts);
  if (s != NATS_OK) {
    // No connection was made, so nothing called back.
    const std::string reason = connect_failure_text(s);
    // A broker that is there and refuses the connection (its certificate, or
    // ours) would refuse every retry the same way: the attempt ends with why.
    if (s != NATS_NO_SERVER) return std::unexpected(corvane::Error(reason));
    log::warn(kTarget, "Failed to connect to NATS server at {} ({}): {}; retrying in the background", url,
              relay->instance, reason);
    relay->outage_reported.store(true);
    s = natsOptions_SetRetryOnFailedConnect(raw_opts, true, on_connected, relay.get());
    if (s != NATS_OK) return std::unexpected(nats_failure(s));
    s = natsConnection_Connect(&nc, raw_opts);
    if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) return std::unexpected(corvane::Error(connect_failure_text(s)));
  }
  EventRelay* owned_by_connection = relay.release();
  // The client reports only connections made in the background; one made
  // within the call is reported here, like every later one.
  if (s == NATS_OK) owned_by_connection->deliver(event_of(NatsClientEvent::Kind::Connected));
  return api::NatsClient(nc, [hold = owned_by_connection->hold](natsConnection* c) {
    hold->closing.store(true);
    NatsEventCallback taken;
    {
      const std::lock_guard lock(hold->mutex);
      std::swap(taken, hold->on_event);
    }
    natsConnection_Destroy(c);
  });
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
  constexpr const char* kPortVariable = "KVO_NATS_BROKER_PORT";
  constexpr const char* kCertificateVariable = "KVO_CLIENT_CERTIFICATE_PATH";
  constexpr const char* kKeyVariable = "KVO_CLIENT_PRIVATE_KEY_PATH";
  ConnectSettings settings;
  auto port = get_os_var_string(kPortVariable);
  if (!port) co_return std::unexpected(std::move(port.error()));
  // Inserted into the broker's address as it is: anything but a port number
  // would connect somewhere else or nowhere, without a word.
  if (!is_port_number(*port)) {
    // Begins as the NATS client's own text for a port it cannot read.
    co_return corvane::fail(fmt::format("invalid port '{}' in environment variable '{}': a number from 1 to 65535 is expected",
                                        corvane::bound_text(*port, 64), kPortVariable));
  }
  settings.port = std::move(*port);
  auto certificate = get_os_var_string(kCertificateVariable);
  if (!certificate) co_return std::unexpected(std::move(certificate.error()));
  settings.certificate_path = std::move(*certificate);
  auto key = get_os_var_string(kKeyVariable);
  if (!key) co_return std::unexpected(std::move(key.error()));
  settings.private_key_path = std::move(*key);
  if (auto r = check_client_file(kCertificateVariable, settings.certificate_path); !r)
    co_return std::unexpected(std::move(r.error()));
  if (auto r = check_client_file(kKeyVariable, settings.private_key_path); !r)
    co_return std::unexpected(std::move(r.error()));

  auto connect = [settings = std::move(settings), instance, on_event = std::move(on_event)]() mutable {
    return connect_to_broker(settings, std::move(instance), std::move(on_event));
  };
  auto connected = co_await corvane::run_blocking(std::move(connect));
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  co_return api::KvoServiceApiClient(std::move(*connected), api::ApplicationInstanceId("norq_corvane", instance));
}

corvane::VoidResult confirm_round_trip(const api::KvoServiceApiClient& client, std::chrono::milliseconds timeout) {
  const natsStatus s = natsConnection_FlushTimeout(client.nats_client().get(), timeout.count());
  if (s != NATS_OK) return corvane::fail(api::last_nats_error(s).text);
  return {};
}

ListSubscriptionWatch& list_subscription_watch() {
  // Never destroyed: bus threads may still reach it while the process ends.
  static auto* watch = new ListSubscriptionWatch();
  return *watch;
}

void ListSubscriptionWatch::set_in_place(bool in_place) {
  std::vector<std::function<void()>> to_notify;
  {
    std::lock_guard lock(mutex_);
    const bool came = in_place && !in_place_;
    in_place_ = in_place;
    if (came) {
      for (const auto& [id, notify] : listeners_) to_notify.push_back(notify);
    }
  }
  for (const auto& notify : to_notify) corvane::run_guarded([&] { notify(); });
}

bool ListSubscriptionWatch::in_place() const {
  std::lock_guard lock(mutex_);
  return in_place_;
}

ListSubscriptionWatch::Registration ListSubscriptionWatch::listen(std::function<void()> notify) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  listeners_.emplace(id, std::move(notify));
  return Registration(this, id);
}

ListSubscriptionWatch::Registration::~Registration() {
  if (watch_ == nullptr) return;
  std::lock_guard lock(watch_->mutex_);
  watch_->listeners_.erase(id_);
}

}  // namespace kvo_corvane
