/*
 * Wraps a nats.c connection for tests. Subscriptions deliver on the library's threads through
 * on_message, which copies each message into the shared Inbox queue and wakes waiters; next and
 * collect pop from that queue on the caller's thread. Each subscription's closure is a heap-held
 * shared_ptr to the inbox and is deleted by on_complete, so the inbox stays alive for callbacks
 * that arrive while the client is being torn down. Library failures surface as runtime_error
 * through check.
 */
#include "kvo_testing/nats_test_client.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>
#include <nats/nats.h>

namespace kvo_testing {

// Shared by the client and every subscription callback. mutex guards messages, and ready is
// notified after each push.
struct NatsTestClient::Inbox {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<ReceivedMessage> messages;
};

namespace {

// Throws with the status text and the library's last recorded error text.
void check(natsStatus s, const char* what) {
  if (s != NATS_OK) {
    throw std::runtime_error(fmt::format("{}: {} ({})", what, natsStatus_GetText(s), nats_GetLastError(nullptr)));
  }
}

// Copies the subject, body and headers into owned strings so the natsMsg can be destroyed right
// after. The body length comes from the library, so zero bytes inside the body are kept.
ReceivedMessage copy_message(natsMsg* msg) {
  ReceivedMessage out;
  out.subject = natsMsg_GetSubject(msg);
  out.body.assign(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
  const char** keys = nullptr;
  int key_count = 0;
  // A message without headers makes Keys fail, and headers stays empty. Only the returned arrays
  // are freed here.
  if (natsMsgHeader_Keys(msg, &keys, &key_count) == NATS_OK) {
    for (int i = 0; i < key_count; ++i) {
      const char** values = nullptr;
      int value_count = 0;
      std::vector<std::string> list;
      if (natsMsgHeader_Values(msg, keys[i], &values, &value_count) == NATS_OK) {
        for (int j = 0; j < value_count; ++j) list.emplace_back(values[j]);
        free(static_cast<void*>(values));
      }
      // A key whose values cannot be read is still recorded, with an empty value list.
      out.headers.emplace_back(keys[i], std::move(list));
    }
    free(static_cast<void*>(keys));
  }
  return out;
}

// The closure is a heap copy of the inbox reference, freed on completion.
void on_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  // Runs on a library thread. The message is copied and destroyed before the lock is taken, so the
  // lock covers only the push.
  auto& inbox = **static_cast<std::shared_ptr<NatsTestClient::Inbox>*>(closure);
  ReceivedMessage copy = copy_message(msg);
  natsMsg_Destroy(msg);
  {
    std::lock_guard lock(inbox.mutex);
    inbox.messages.push_back(std::move(copy));
  }
  inbox.ready.notify_all();
}

// Drops this subscription's reference to the inbox once the library is done with the subscription.
void on_complete(void* closure) { delete static_cast<std::shared_ptr<NatsTestClient::Inbox>*>(closure); }

}  // namespace

// Returns the first entry whose key matches exactly, case-sensitively; an absent name gives an
// empty list.
std::vector<std::string> ReceivedMessage::header_values(const std::string& name) const {
  for (const auto& [key, values] : headers) {
    if (key == name) return values;
  }
  return {};
}

NatsTestClient::NatsTestClient(const NatsServer& server, const std::string& name) : inbox_(std::make_shared<Inbox>()) {
  // The broker runs with verify on, so the client needs a certificate from the same CA; its
  // subject is name.
  const auto cert = server.issue_client_certificate(name);
  natsOptions* opts = nullptr;
  check(natsOptions_Create(&opts), "natsOptions_Create");
  const std::string url = server.url();
  // Each option is set only while the status stays NATS_OK, so the first failure skips the
  // remaining options and the connect. opts is destroyed on every path before check can throw.
  natsStatus s = natsOptions_SetURL(opts, url.c_str());
  if (s == NATS_OK) s = natsOptions_SetSecure(opts, true);
  if (s == NATS_OK) s = natsOptions_LoadCATrustedCertificates(opts, server.pki().ca_cert().c_str());
  if (s == NATS_OK) s = natsOptions_LoadCertificatesChain(opts, cert.cert.c_str(), cert.key.c_str());
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, 5000);
  if (s == NATS_OK) s = natsOptions_SetName(opts, name.c_str());
  if (s == NATS_OK) s = natsConnection_Connect(&connection_, opts);
  natsOptions_Destroy(opts);
  check(s, "test client connect");
}

NatsTestClient::~NatsTestClient() {
  // Unsubscribing before destroying stops delivery. The closures are freed by on_complete, not
  // here.
  for (void* sub : subscriptions_) {
    natsSubscription_Unsubscribe(static_cast<natsSubscription*>(sub));
    natsSubscription_Destroy(static_cast<natsSubscription*>(sub));
  }
  natsConnection_Destroy(connection_);
}

void NatsTestClient::publish(const std::string& subject, const HeaderList& headers, const std::string& body) {
  // With no headers the plain publish is used, so the message carries no header block at all.
  if (headers.empty()) {
    check(natsConnection_Publish(connection_, subject.c_str(), body.data(), static_cast<int>(body.size())), "publish");
  } else {
    natsMsg* msg = nullptr;
    check(natsMsg_Create(&msg, subject.c_str(), nullptr, body.data(), static_cast<int>(body.size())), "natsMsg_Create");
    natsStatus s = NATS_OK;
    for (const auto& [key, value] : headers) {
      // Adding stops at the first failure. msg is destroyed on every path before check can throw.
      if (s == NATS_OK) s = natsMsgHeader_Add(msg, key.c_str(), value.c_str());
    }
    if (s == NATS_OK) s = natsConnection_PublishMsg(connection_, msg);
    natsMsg_Destroy(msg);
    check(s, "publish with headers");
  }
  // The flush waits up to 5 s for the broker's reply, so the message has reached the broker when
  // publish returns.
  check(natsConnection_FlushTimeout(connection_, 5000), "flush");
}

void NatsTestClient::subscribe(const std::string& subject) {
  // The closure keeps the inbox alive for this subscription's callbacks. If subscribing fails it
  // is deleted here, because no on_complete will run for it.
  auto* closure = new std::shared_ptr<Inbox>(inbox_);
  natsSubscription* sub = nullptr;
  natsStatus s = natsConnection_Subscribe(&sub, connection_, subject.c_str(), on_message, closure);
  if (s != NATS_OK) {
    delete closure;
    check(s, "subscribe");
  }
  check(natsSubscription_SetOnCompleteCB(sub, on_complete, closure), "natsSubscription_SetOnCompleteCB");
  subscriptions_.push_back(sub);
  // The flush round-trip makes the broker register the subscription before subscribe returns, so a
  // publish issued right afterwards is delivered.
  check(natsConnection_FlushTimeout(connection_, 5000), "flush");
}

std::optional<ReceivedMessage> NatsTestClient::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(inbox_->mutex);
  // The predicate form absorbs spurious wake-ups and gives false only when the queue is still
  // empty at the deadline. Messages come out in arrival order.
  if (!inbox_->ready.wait_for(lock, timeout, [&] { return !inbox_->messages.empty(); })) return std::nullopt;
  auto message = std::move(inbox_->messages.front());
  inbox_->messages.pop_front();
  return message;
}

// Each call to next restarts the quiet period. With quiet = 100 ms and messages 50 ms apart,
// collection continues until the first gap of 100 ms.
std::vector<ReceivedMessage> NatsTestClient::collect(std::chrono::milliseconds quiet) {
  std::vector<ReceivedMessage> out;
  while (auto message = next(quiet)) out.push_back(std::move(*message));
  return out;
}

}  // namespace kvo_testing
