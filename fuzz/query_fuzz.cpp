// The query string of a request comes from the client as raw bytes: form
// decoding never fails, and every name and value it gives is valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvane/runtime/text.hpp"
#include "kvo_corvane/http/https_server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, value] : kvo_corvane::parse_query_map(query)) {
    if (!corvane::is_valid_utf8(name) || !corvane::is_valid_utf8(value)) std::abort();
  }
  return 0;
}
