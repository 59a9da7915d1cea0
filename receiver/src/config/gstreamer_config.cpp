#include "corvane/config/gstreamer_config.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include <gst/gst.h>

#include "corvane/logging/logging.hpp"
#include "corvane/runtime/platform.hpp"
#include "corvane/runtime/text.hpp"

namespace corvane {

namespace {

constexpr std::string_view kTarget = "corvane::gstreamer_config";

// Creates the directory part of a debug-file path with every missing ancestor.
VoidResult create_parent_directory(const std::filesystem::path& file) {
  auto directory = file.parent_path();
  if (directory.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return fail("{}", platform::os_error_text(ec.value()));
  return {};
}

VoidResult apply_debug_settings(const GStreamerConfiguration& configuration) {
  if (!platform::env_var_is_set("GST_DEBUG") && configuration.gst_debug)
    gst_debug_set_threshold_from_string(configuration.gst_debug->c_str(), TRUE);

  if (!platform::env_var_is_set("GST_DEBUG_NO_COLOR") && configuration.gst_debug_no_color)
    gst_debug_set_colored(!*configuration.gst_debug_no_color);

  if (platform::env_var_is_set("GST_DEBUG_FILE")) {
    // A value that is not UTF-8 is left to GStreamer as it is.
    if (auto value = platform::env_var("GST_DEBUG_FILE")) {
      if (auto created = create_parent_directory(*value); !created) return created;
    }
  } else if (configuration.gst_debug_file) {
    if (auto created = create_parent_directory(*configuration.gst_debug_file); !created) return created;
    // Set before gst_init_check, which opens the file named by the variable.
    if (auto set = platform::set_env_var("GST_DEBUG_FILE", *configuration.gst_debug_file); !set) return set;
  }
  return {};
}

}  // namespace

VoidResult init_gstreamer(const std::optional<GStreamerConfiguration>& configuration) {
  if (configuration) {
    if (auto applied = apply_debug_settings(*configuration); !applied) return applied;
  }

  GError* raw_error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &raw_error)) {
    std::string message = raw_error && raw_error->message ? raw_error->message : "Failed to initialize GStreamer";
    if (raw_error) g_error_free(raw_error);
    return fail("{}", message);
  }

  gchar* version = gst_version_string();
  log::info(kTarget, "Initialized {}", version);
  g_free(version);

  return add_local_plugins();
}

VoidResult add_local_plugins() {
  auto executable = platform::executable_path();
  if (!executable) return std::unexpected(executable.error());
  auto directory = executable->parent_path();
  if (directory.empty()) return {};

  // gst_registry_get is transfer none: nothing to release.
  GstRegistry* registry = gst_registry_get();
  if (gst_registry_scan_path(registry, directory.c_str()))
    log::debug(kTarget, "Add plugins from {}", debug_string(directory.string()));
  return {};
}

}  // namespace corvane
