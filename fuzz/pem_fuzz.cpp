// Certificate and key files are read at start-up: the PEM section reader
// must refuse any text with its error, never crash.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kvo_corvane/http/tls_config.hpp"
#include "memory_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kvo_fuzz::MemoryFile file;
  const auto path = file.write(std::string_view(reinterpret_cast<const char*>(data), size));
  volatile std::size_t n = 0;
  if (auto chain = kvo_corvane::load_cert_chain(path)) {
    for (const auto& certificate : *chain) n = n + certificate.size();
  } else {
    n = chain.error().message().size();
  }
  if (auto key = kvo_corvane::load_private_key(path)) {
    n = key->der.size();
  } else {
    n = key.error().message().size();
  }
  (void)n;
  return 0;
}
