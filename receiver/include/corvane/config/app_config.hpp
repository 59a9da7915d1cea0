#pragma once

// The YAML configuration file.

#include <cstdint>
#include <optional>
#include <string>

#include "corvane/config/gstreamer_config.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/runtime/error.hpp"

namespace corvane {

struct ApplicationConfiguration {
  std::uint16_t server_port = 0;
  std::optional<LogConfiguration> log;
  std::optional<GStreamerConfiguration> gstreamer;
  std::optional<bool> audio_enabled;  // absent means true
  friend bool operator==(const ApplicationConfiguration&, const ApplicationConfiguration&) = default;
};

// Reads and checks the file. Every failure is
// "Failed to read configuration file '<path>': <cause>", with no separate cause.
Result<ApplicationConfiguration> get_app_config(const std::string& path);

// Compact JSON, members in declaration order, absent fields left out.
std::string to_json(const ApplicationConfiguration& configuration);

}  // namespace corvane
