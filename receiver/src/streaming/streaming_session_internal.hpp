#pragma once

// Helpers shared by the streaming_session_*.cpp files: SDP parsing, debug
// renderings of GLib values, and signal connection with heap-held context.

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "corvane/runtime/error.hpp"
#include "corvane/streaming/gst_handle.hpp"

namespace corvane::streaming_session_detail {

// Parses SDP text; GStreamer's parser accepts almost anything but an empty
// text. Fails with "Failed to parse buffer".
Result<GstSdpMessagePtr> parse_sdp(std::string_view text);

// "(<GLib type name>) <GLib's text form of the contents>".
std::string debug_value(const GValue* value);

// A signal's argument values as a bracketed list of debug_value forms.
class SignalValues {
 public:
  SignalValues& object(gpointer object);
  SignalValues& uint(guint value);
  SignalValues& string(const gchar* value);
  SignalValues& param(GParamSpec* pspec);
  std::string text() const;

 private:
  std::string text_;
  bool first_ = true;
  void append(GValue* value);
};

// Connects a captureless handler to run after the signal's default handler;
// `context` is owned by the connection and freed when GLib drops it
// (handler disconnected or instance finalised).
template <class Context, class Handler>
gulong connect_after(gpointer instance, const char* signal, Handler handler, std::unique_ptr<Context> context) {
  return g_signal_connect_data(
      instance, signal, G_CALLBACK(handler), context.release(),
      +[](gpointer data, GClosure*) { delete static_cast<Context*>(data); }, G_CONNECT_AFTER);
}

// The name of an element's factory, empty when it has none.
std::string factory_name(GstElement* element);

// The text form of a type mismatch of a signal value.
std::string type_mismatch(const char* expected, gpointer actual);

}  // namespace corvane::streaming_session_detail
