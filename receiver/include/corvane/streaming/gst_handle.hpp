#pragma once

// Owning pointers for GStreamer and GLib handles.
//
// GstPtr<T> holds one strong reference to a reference-counted object
// (GObject, GstObject or GstMiniObject):
// - GstPtr<T>::adopt(p)  takes over a reference the caller was given
//                        (transfer full, including g_object_get results);
// - GstPtr<T>::ref(p)    takes a reference of its own (transfer none);
// - GstPtr<T>::sink(p)   only for an object our own code has just created
//                        (transfer floating, e.g. gst_parse_launch).
// Never sink a floating reference read from a property or a signal:
// webrtcbin 1.22 keeps its SCTP, DTLS and ICE transports floating, and
// sinking takes its only reference away (seen with 1.22.0; we found no
// upstream record of it).
//
// GUniquePtr-style aliases below own non-counted values (GError, g_free'd
// strings, GstStructure, GstSDPMessage, ...).

#include <memory>
#include <type_traits>
#include <utility>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

namespace corvane {

namespace gst_detail {

// Whether a handle type is a GstMiniObject (gst_mini_object_ref/unref) or a
// GObject (g_object_ref/unref). Closed: a type that is not listed does not
// compile, rather than getting g_object_unref on a mini object.
template <class T>
struct IsMiniObject;

#define CORVANE_GST_HANDLE_KIND(type, mini) \
  template <>                               \
  struct IsMiniObject<type> : std::bool_constant<mini> {}

CORVANE_GST_HANDLE_KIND(GstCaps, true);
CORVANE_GST_HANDLE_KIND(GstEvent, true);
CORVANE_GST_HANDLE_KIND(GstBuffer, true);
CORVANE_GST_HANDLE_KIND(GstSample, true);
CORVANE_GST_HANDLE_KIND(GstPromise, true);
CORVANE_GST_HANDLE_KIND(GstMessage, true);
CORVANE_GST_HANDLE_KIND(GstQuery, true);

CORVANE_GST_HANDLE_KIND(GObject, false);
CORVANE_GST_HANDLE_KIND(GstObject, false);
CORVANE_GST_HANDLE_KIND(GstElement, false);
CORVANE_GST_HANDLE_KIND(GstBin, false);
CORVANE_GST_HANDLE_KIND(GstPipeline, false);
CORVANE_GST_HANDLE_KIND(GstPad, false);
CORVANE_GST_HANDLE_KIND(GstBus, false);
CORVANE_GST_HANDLE_KIND(GstAppSink, false);
CORVANE_GST_HANDLE_KIND(GstWebRTCRTPTransceiver, false);

#undef CORVANE_GST_HANDLE_KIND

template <class T>
void ref(T* p) {
  if constexpr (IsMiniObject<T>::value)
    gst_mini_object_ref(GST_MINI_OBJECT_CAST(p));
  else
    g_object_ref(p);
}

template <class T>
void unref(T* p) {
  if constexpr (IsMiniObject<T>::value)
    gst_mini_object_unref(GST_MINI_OBJECT_CAST(p));
  else
    g_object_unref(p);
}

}  // namespace gst_detail

template <class T>
class GstPtr {
 public:
  GstPtr() noexcept = default;
  GstPtr(std::nullptr_t) noexcept {}

  static GstPtr adopt(T* p) noexcept { return GstPtr(p); }
  static GstPtr ref(T* p) noexcept {
    if (p) gst_detail::ref(p);
    return GstPtr(p);
  }
  static GstPtr sink(T* p) noexcept {
    static_assert(!gst_detail::IsMiniObject<T>::value, "mini objects are never floating");
    if (p) g_object_ref_sink(p);
    return GstPtr(p);
  }

  GstPtr(const GstPtr& other) noexcept : p_(other.p_) {
    if (p_) gst_detail::ref(p_);
  }
  GstPtr(GstPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  GstPtr& operator=(GstPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~GstPtr() { reset(); }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // Gives the reference to the caller (for transfer-full arguments).
  [[nodiscard]] T* release() noexcept { return std::exchange(p_, nullptr); }

  void reset() noexcept {
    if (T* p = std::exchange(p_, nullptr)) gst_detail::unref(p);
  }

  // For APIs that hand back a new reference through an out-parameter.
  T** out() noexcept {
    reset();
    return &p_;
  }

 private:
  explicit GstPtr(T* p) noexcept : p_(p) {}
  T* p_ = nullptr;
};

// Reads an object-valued property (transfer full, never sunk).
template <class T>
GstPtr<T> get_object_property(gpointer object, const char* name) {
  GstPtr<T> value;
  g_object_get(object, name, value.out(), nullptr);
  return value;
}

namespace gst_detail {
struct GErrorFree {
  void operator()(GError* e) const noexcept { g_error_free(e); }
};
struct GFree {
  void operator()(gpointer p) const noexcept { g_free(p); }
};
struct StructureFree {
  void operator()(GstStructure* s) const noexcept { gst_structure_free(s); }
};
struct SdpMessageFree {
  void operator()(GstSDPMessage* m) const noexcept { gst_sdp_message_free(m); }
};
struct SessionDescriptionFree {
  void operator()(GstWebRTCSessionDescription* d) const noexcept { gst_webrtc_session_description_free(d); }
};
struct IteratorFree {
  void operator()(GstIterator* it) const noexcept { gst_iterator_free(it); }
};
}  // namespace gst_detail

using GErrorPtr = std::unique_ptr<GError, gst_detail::GErrorFree>;
using GCharPtr = std::unique_ptr<gchar, gst_detail::GFree>;
using GstStructurePtr = std::unique_ptr<GstStructure, gst_detail::StructureFree>;
using GstSdpMessagePtr = std::unique_ptr<GstSDPMessage, gst_detail::SdpMessageFree>;
using GstSessionDescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, gst_detail::SessionDescriptionFree>;
using GstIteratorPtr = std::unique_ptr<GstIterator, gst_detail::IteratorFree>;

// A GValue that is unset when it goes out of scope.
class GValueHolder {
 public:
  GValueHolder() noexcept = default;
  GValueHolder(const GValueHolder&) = delete;
  GValueHolder& operator=(const GValueHolder&) = delete;
  ~GValueHolder() {
    if (G_IS_VALUE(&value_)) g_value_unset(&value_);
  }
  GValue* get() noexcept { return &value_; }
  const GValue* get() const noexcept { return &value_; }

 private:
  GValue value_ = G_VALUE_INIT;
};

}  // namespace corvane
