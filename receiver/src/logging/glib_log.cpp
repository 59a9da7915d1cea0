// GLib's logging (and through it GObject's, GIO's, libnice's, and the
// GLib-level warnings and criticals of GStreamer) as log events of ours.
// GStreamer's own debug system is not GLib logging and keeps its channel.
#include "logging_internal.hpp"

#include <glib.h>
#include <unistd.h>

#include <cerrno>

#include <mutex>
#include <string>
#include <string_view>

#include "corvane/runtime/panic.hpp"
#include "corvane/runtime/text.hpp"

namespace corvane::log {
namespace {

Level level_of(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return Level::Info;
  return Level::Debug;
}

std::string_view target_of(const char* domain) {
  return domain && *domain ? std::string_view(domain) : glib_default_target;
}

// Fields that make up the event itself (or only mark GLib's old interface)
// and so are not repeated as name=value.
bool is_event_field(std::string_view key) {
  return key == "MESSAGE" || key == "GLIB_DOMAIN" || key == "PRIORITY" || key == "GLIB_OLD_LOG_API";
}

// GLib aborts right after a fatal record (G_LOG_LEVEL_ERROR, or one flagged
// fatal): the log's writer thread would never get to it, so it goes to
// standard error at once, whatever the filter.
bool is_fatal(GLogLevelFlags flags) { return (flags & (G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL)) != 0; }

void write_fatal_record(std::string_view target, std::string_view message) {
  std::string line = "Fatal GLib error in ";
  line.append(target).append(": ").append(bound_text(message)).append("\n");
  std::string_view rest(line);
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string_view field_text(const GLogField& field) {
  if (!field.value) return {};
  const auto* text = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput write_structured(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  run_guarded([&] {
    const char* domain = nullptr;
    std::string_view message;
    for (gsize i = 0; i < count; ++i) {
      const std::string_view key(fields[i].key);
      if (key == "GLIB_DOMAIN" && fields[i].length < 0) domain = static_cast<const char*>(fields[i].value);
      if (key == "MESSAGE") message = field_text(fields[i]);
    }
    const Level level = level_of(flags);
    const std::string_view target = target_of(domain);
    if (is_fatal(flags)) write_fatal_record(target, message);
    const Route r = route(level, target);
    if (!r) return;
    std::string text(message);
    for (gsize i = 0; i < count; ++i) {
      const std::string_view key(fields[i].key);
      if (is_event_field(key)) continue;
      // Binary fields (a length and bytes that are not text) have no name=value form.
      const auto value = field_text(fields[i]);
      if (!is_valid_utf8(value)) continue;
      text.append(" ").append(key).append("=").append(value);
    }
    deliver(r, level, target, text);
  });
  return G_LOG_WRITER_HANDLED;
}

void write_unstructured(const gchar* domain, GLogLevelFlags flags, const gchar* message, gpointer) {
  run_guarded([&] {
    const Level level = level_of(flags);
    const std::string_view target = target_of(domain);
    if (is_fatal(flags)) write_fatal_record(target, message ? std::string_view(message) : std::string_view());
    const Route r = route(level, target);
    if (r) deliver(r, level, target, message ? std::string_view(message) : std::string_view());
  });
}

}  // namespace

void install_glib_log_bridge() {
  // GLib allows its writer to be set once per process.
  static std::once_flag once;
  std::call_once(once, [] {
    g_log_set_writer_func(&write_structured, nullptr, nullptr);
    // The older interface (g_log) reaches the default handler first; ours
    // makes the same event of it, leaving what is shown to our filter alone.
    g_log_set_default_handler(&write_unstructured, nullptr);
  });
}

}  // namespace corvane::log
