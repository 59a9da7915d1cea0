// The configuration file is written by hand: the YAML reader must refuse
// any text with its error, never crash, and what it accepts must render.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane/config/app_config.hpp"
#include "memory_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kvo_fuzz::MemoryFile file;
  const auto path = file.write(std::string_view(reinterpret_cast<const char*>(data), size));
  auto configuration = corvane::get_app_config(path);
  volatile std::size_t n =
      configuration ? corvane::to_json(*configuration).size() : configuration.error().message().size();
  (void)n;
  return 0;
}
