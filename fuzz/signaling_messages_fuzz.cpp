// Incoming signaling frames come from the network: parsing and every reader
// and rendering must refuse bad input with an error, never crash.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane/signaling/signaling_messages.hpp"

namespace {

template <class R>
void read_and_render(const nlohmann::json& value) {
  auto record = corvane::read_record<R>(value);
  if (!record) {
    volatile std::size_t n = record.error().message().size();
    (void)n;
    return;
  }
  if constexpr (requires { corvane::debug_string(*record); }) {
    volatile std::size_t n = corvane::debug_string(*record).size();
    (void)n;
  }
}

void read_every_record(const nlohmann::json& value) {
  using namespace corvane;
  read_and_render<InitSessionResponseSignalingMessage>(value);
  read_and_render<ErrorSignalingMessage>(value);
  read_and_render<SignalTargetToClientSignalingMessage>(value);
  read_and_render<SetSdpOfferRequestData>(value);
  read_and_render<AddIceCandidateRequestData>(value);
  read_and_render<SetSdpAnswerResponseData>(value);
  read_and_render<StunServer>(value);
  read_and_render<TurnServer>(value);
  read_and_render<InitSessionRequestData>(value);
  read_and_render<InitSessionRequestParams>(value);
  read_and_render<SetSdpOfferRequestParams>(value);
  read_and_render<AddIceCandidateRequestParams>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = corvane::parse_json_text(text);
  if (!value) return 0;
  // What the session manager does with a frame: compact JSON for log lines,
  // the generic rendering, and the readers on the envelope and on its data.
  volatile std::size_t n = value->dump().size() + corvane::debug_string(*value).size();
  (void)n;
  read_every_record(*value);
  if (value->is_object()) {
    if (auto it = value->find("data"); it != value->end()) read_every_record(*it);
  }
  return 0;
}
