#pragma once

// JSON payloads of the bus messages. Field names are the JSON member names.
// Received payloads are read straight from the message body; the one
// published payload is written from a fixed template.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kvo_service_api/errors.hpp"

namespace kvo_service_api {

// Published: the TCP port of this system's HTTPS server.
struct OstrelStreamingStreamServerInfoEventV1 {
  std::uint64_t tcpPort = 0;
  friend bool operator==(const OstrelStreamingStreamServerInfoEventV1&,
                         const OstrelStreamingStreamServerInfoEventV1&) = default;
};

// Received: asks for the port to be announced again. No fields.
struct OstrelStreamingPublishStreamServerInfoCommandV1 {
  friend bool operator==(const OstrelStreamingPublishStreamServerInfoCommandV1&,
                         const OstrelStreamingPublishStreamServerInfoCommandV1&) = default;
};

// Matched exactly and case-sensitively; the numbers are the declaration order.
enum class OstrelStreamingUseSignalingServersCommandV1SignalingServersServerCertificateValidation {
  On = 0,
  IgnoreAddress = 1,
  Off = 2,
};

struct OstrelStreamingUseSignalingServersCommandV1SignalingServers {
  std::string id;
  std::string address;
  std::uint64_t port = 0;
  std::string username;
  std::string password;  // encrypted: Base64 of IV followed by AES-256-CBC ciphertext
  std::optional<OstrelStreamingUseSignalingServersCommandV1SignalingServersServerCertificateValidation>
      serverCertificateValidation;
  friend bool operator==(const OstrelStreamingUseSignalingServersCommandV1SignalingServers&,
                         const OstrelStreamingUseSignalingServersCommandV1SignalingServers&) = default;
};

// A record of the list that could not be read. The rest of the list is
// used: one bad record costs only itself.
struct OstrelStreamingUseSignalingServersCommandV1RejectedServer {
  std::size_t index = 0;          // its position in the list
  std::optional<std::string> id;  // when the record names one as a string
  std::string reason;             // the reader's error
  friend bool operator==(const OstrelStreamingUseSignalingServersCommandV1RejectedServer&,
                         const OstrelStreamingUseSignalingServersCommandV1RejectedServer&) = default;
};

// Received: the signaling servers to use, in list order.
struct OstrelStreamingUseSignalingServersCommandV1 {
  std::vector<OstrelStreamingUseSignalingServersCommandV1SignalingServers> signalingServers;
  // The records left out, in list order (no member of the JSON form).
  std::vector<OstrelStreamingUseSignalingServersCommandV1RejectedServer> rejectedSignalingServers;
  friend bool operator==(const OstrelStreamingUseSignalingServersCommandV1&,
                         const OstrelStreamingUseSignalingServersCommandV1&) = default;
};

// Compact JSON: {"tcpPort":8443}.
std::string to_json(const OstrelStreamingStreamServerInfoEventV1& event);

// Readers: the body must be one UTF-8 JSON value (white space around it
// allowed). Members are matched by exact name, unknown ones skipped; a known
// member given twice, a missing required member (first in declaration
// order), a wrong type or a wrong array length is an error, and any error
// rejects the whole message, except within one record of the server list,
// which is then left out on its own (rejectedSignalingServers).
std::expected<OstrelStreamingPublishStreamServerInfoCommandV1, JsonError> from_json(
    std::string_view body, std::type_identity<OstrelStreamingPublishStreamServerInfoCommandV1>);
std::expected<OstrelStreamingUseSignalingServersCommandV1, JsonError> from_json(
    std::string_view body, std::type_identity<OstrelStreamingUseSignalingServersCommandV1>);

template <class T>
std::expected<T, JsonError> from_json(std::string_view body) {
  return from_json(body, std::type_identity<T>{});
}

// Debug form: the bare type name.
inline std::string debug_text(const OstrelStreamingPublishStreamServerInfoCommandV1&) {
  return "OstrelStreamingPublishStreamServerInfoCommandV1";
}

}  // namespace kvo_service_api
