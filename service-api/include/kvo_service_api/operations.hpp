#pragma once

// Every kind of bus message is an operation: one subject, one value of the
// `messageId` header and one payload type.

#include <concepts>
#include <string_view>

#include "kvo_service_api/types.hpp"

namespace kvo_service_api {

template <class O>
concept Operation = requires {
  { O::subject } -> std::convertible_to<std::string_view>;
  { O::message_id } -> std::convertible_to<std::string_view>;
  typename O::Payload;
};

struct OstrelStreamingStreamServerInfoOperation {
  static constexpr std::string_view subject = "internal.ostrel-streaming.events";
  static constexpr std::string_view message_id = "ostrelStreamingStreamServerInfoEvent";
  using Payload = OstrelStreamingStreamServerInfoEventV1;
};

// Both commands travel on the same subject; only `messageId` tells them apart.
struct OstrelStreamingPublishStreamServerInfoOperation {
  static constexpr std::string_view subject = "internal.ostrel-streaming";
  static constexpr std::string_view message_id = "ostrelStreamingPublishStreamServerInfoCommand";
  using Payload = OstrelStreamingPublishStreamServerInfoCommandV1;
};

struct OstrelStreamingUseSignalingServersOperation {
  static constexpr std::string_view subject = "internal.ostrel-streaming";
  static constexpr std::string_view message_id = "ostrelStreamingUseSignalingServersCommand";
  using Payload = OstrelStreamingUseSignalingServersCommandV1;
};

}  // namespace kvo_service_api
