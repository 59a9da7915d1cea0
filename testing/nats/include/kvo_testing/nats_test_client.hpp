#pragma once

// The test's own bus peer, on nats.c directly: publishes raw messages
// (headers exactly as given, or none at all) and collects what arrives on
// its subscriptions.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kvo_testing/nats_server.hpp"

typedef struct __natsConnection natsConnection;

namespace kvo_testing {

struct ReceivedMessage {
  std::string subject;
  // Header names in the order the client lists them, each with its values.
  std::vector<std::pair<std::string, std::vector<std::string>>> headers;
  std::string body;

  // Values of the header named exactly `name`.
  std::vector<std::string> header_values(const std::string& name) const;
};

class NatsTestClient {
 public:
  // Connects (TLS with a certificate of the broker's CA) or throws. `name`
  // is the connection's name on the broker and its certificate's subject.
  explicit NatsTestClient(const NatsServer& server, const std::string& name = "test-peer");
  ~NatsTestClient();
  NatsTestClient(const NatsTestClient&) = delete;
  NatsTestClient& operator=(const NatsTestClient&) = delete;

  using HeaderList = std::vector<std::pair<std::string, std::string>>;
  // Headers are added in order (a repeated name adds a value); an empty list
  // sends a message without any header block. Flushes before returning.
  void publish(const std::string& subject, const HeaderList& headers, const std::string& body);

  // Subscribes and waits until the broker has the subscription.
  void subscribe(const std::string& subject);
  std::optional<ReceivedMessage> next(std::chrono::milliseconds timeout);
  // Everything that arrives until nothing more comes for `quiet`.
  std::vector<ReceivedMessage> collect(std::chrono::milliseconds quiet);

  struct Inbox;

 private:
  natsConnection* connection_ = nullptr;
  std::shared_ptr<Inbox> inbox_;
  std::vector<void*> subscriptions_;
};

}  // namespace kvo_testing
