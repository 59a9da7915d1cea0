#pragma once

// The one record that goes to a signaling server, and its envelope text.

#include <memory>
#include <optional>
#include <string>

#include "corvane/runtime/channel.hpp"

namespace corvane {

struct SignalingServerMessage {
  std::string message_type;
  std::string correlation_id;
  std::optional<std::string> target_id;
  std::optional<std::string> data;  // one complete JSON text, inserted unchanged
  // Set when the record is worth sending only while its owner (a client's
  // request, a running session) lives: once that has gone, a record still
  // queued is dropped unsent. Not part of the record's value.
  std::optional<std::weak_ptr<const void>> wanted_while = std::nullopt;

  bool still_wanted() const noexcept { return !wanted_while || !wanted_while->expired(); }

  friend bool operator==(const SignalingServerMessage& a, const SignalingServerMessage& b) {
    return a.message_type == b.message_type && a.correlation_id == b.correlation_id && a.target_id == b.target_id &&
           a.data == b.data;
  }
};

// The shared handle to the sending end of a connection's outgoing queue:
// the connection and its SessionManager hold it, sessions hold weak references.
using OutgoingSender = std::shared_ptr<Sender<SignalingServerMessage>>;
using WeakOutgoingSender = std::weak_ptr<Sender<SignalingServerMessage>>;

// A record of type "signaling" with all four members.
SignalingServerMessage create_signaling_message(std::string correlation_id, std::string target_id, std::string data);

// Compact envelope: "type", "correlationId", then "targetId" and "data" when present.
std::string get_message_text(const SignalingServerMessage& message);

// A new random UUID version 4 in the 36-character hyphenated lowercase form.
std::string new_uuid_v4();

}  // namespace corvane
