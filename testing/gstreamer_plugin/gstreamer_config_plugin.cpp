// An empty GStreamer plug-in: something new for the registry to find next to
// an executable.
#include <gst/gst.h>

#define PACKAGE "kvo-test"

static gboolean plugin_init(GstPlugin*) { return TRUE; }

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, kvotestplugin, "Empty plug-in of the tests", plugin_init, "1.0",
                  "LGPL", "kvo-test", "https://example.invalid/")
