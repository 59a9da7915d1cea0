// Bus message bodies come from any publisher on the broker: every payload
// reader must refuse bad input with its error, never crash.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kvo_service_api/types.hpp"

namespace api = kvo_service_api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  volatile std::size_t n = 0;
  if (auto publish = api::from_json<api::OstrelStreamingPublishStreamServerInfoCommandV1>(body); !publish) {
    n = publish.error().text.size();
  }
  if (auto servers = api::from_json<api::OstrelStreamingUseSignalingServersCommandV1>(body)) {
    for (const auto& entry : servers->signalingServers) n = n + entry.id.size() + entry.password.size();
  } else {
    n = servers.error().text.size();
  }
  (void)n;
  return 0;
}
