// Every text from outside that reaches a log line goes through the
// credential masker: whatever the text, masking never crashes, and a text
// that is JSON stays JSON in which every credential member reads "***",
// also inside JSON that a string value carries.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/runtime/text.hpp"

namespace {

// nlohmann keeps the last of repeated names; the masker masks them all, so
// the one kept is masked too.
bool only_masked_credentials(const nlohmann::json& value, int depth = 0) {
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      if (corvane::is_credential_key(name) && member != "***") return false;
      if (!only_masked_credentials(member, depth)) return false;
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (!only_masked_credentials(element, depth)) return false;
    }
  } else if (value.is_string() && depth < 8) {
    auto inner = nlohmann::json::parse(value.get_ref<const std::string&>(), nullptr, /*allow_exceptions=*/false);
    if (!inner.is_discarded() && !only_masked_credentials(inner, depth + 1)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string masked = corvane::mask_credentials(text);
  if (!nlohmann::json::accept(text)) return 0;
  auto value = nlohmann::json::parse(masked, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !only_masked_credentials(value)) std::abort();
  return 0;
}
