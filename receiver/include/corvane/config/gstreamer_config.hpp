#pragma once

// GStreamer settings of the configuration file, and the process-wide
// GStreamer set-up that applies them.

#include <cstdint>
#include <optional>
#include <string>

#include "corvane/runtime/error.hpp"

namespace corvane {

struct WebRtcBinConfiguration {
  std::optional<std::uint16_t> latency;  // milliseconds
  friend bool operator==(const WebRtcBinConfiguration&, const WebRtcBinConfiguration&) = default;
};

struct RtpH264DepayConfiguration {
  std::optional<bool> request_keyframe;  // key "request-keyframe"
  friend bool operator==(const RtpH264DepayConfiguration&, const RtpH264DepayConfiguration&) = default;
};

struct GStreamerElementsConfiguration {
  std::optional<WebRtcBinConfiguration> webrtcbin;
  std::optional<RtpH264DepayConfiguration> rtph264depay;
  friend bool operator==(const GStreamerElementsConfiguration&, const GStreamerElementsConfiguration&) = default;
};

struct GStreamerConfiguration {
  std::optional<GStreamerElementsConfiguration> elements;
  std::optional<std::string> gst_debug;       // key "GST_DEBUG"
  std::optional<bool> gst_debug_no_color;     // key "GST_DEBUG_NO_COLOR"
  std::optional<std::string> gst_debug_file;  // key "GST_DEBUG_FILE"
  friend bool operator==(const GStreamerConfiguration&, const GStreamerConfiguration&) = default;
};

// Applies the debug settings (unless the environment already has them),
// initialises GStreamer and scans the executable's directory for plug-ins.
VoidResult init_gstreamer(const std::optional<GStreamerConfiguration>& configuration);

VoidResult add_local_plugins();

}  // namespace corvane
