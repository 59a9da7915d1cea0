// Session statistics (DEBUG) and the one-time element-tree log.
#include "corvane/streaming/streaming_session.hpp"

#include <vector>

#include <fmt/format.h>

#include "corvane/logging/logging.hpp"
#include "corvane/runtime/delay.hpp"
#include "corvane/runtime/panic.hpp"
#include "corvane/runtime/spawn.hpp"
#include "streaming_session_internal.hpp"

namespace corvane {

namespace ssd = streaming_session_detail;

namespace {

constexpr std::string_view kTarget = streaming_session_target;

// Owned by the get-stats promise; it needs neither the session nor the pipeline.
struct GetStatsContext {
  std::string session_id;
  std::string element_name;
};

void on_get_stats_reply(GstPromise* promise, gpointer data) {
  run_guarded([&] {
    auto* context = static_cast<GetStatsContext*>(data);
    // Settled already: gst_promise_wait only reads the result.
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return;
    const GstStructure* reply = gst_promise_get_reply(promise);
    // A null reply, or DEBUG logging being off, ends here before the structure is turned into
    // text.
    if (!reply || !log::enabled(log::Level::Debug, kTarget)) return;
    GCharPtr text(gst_structure_to_string(reply));
    log::debug(kTarget, "<{}> - {} stats: {}", context->session_id, context->element_name, text.get());
  });
}

// Logs element stats at once and then once per interval, until the session can no longer be locked
// or sleep_for returns false.
boost::asio::awaitable<void> periodic_stats(std::weak_ptr<StreamingSession> weak,
                                            std::chrono::steady_clock::duration interval) {
  for (;;) {
    auto session = weak.lock();
    if (!session) co_return;
    session->log_element_stats();
    // Not held through the wait: a stopped session (and its client's
    // response) must not last until the next pass.
    session.reset();
    const bool waited = co_await sleep_for(interval);
    if (!waited) co_return;
  }
}

}  // namespace

namespace {

VoidResult log_stats_of_factory(const StreamingSession& session, const char* factory) {
  // Visits every element with the given factory name in the pipeline, including elements inside
  // nested bins.
  GstIteratorPtr it(gst_bin_iterate_all_by_element_factory_name(GST_BIN(session.pipeline()), factory));
  GValueHolder item;
  for (;;) {
    switch (gst_iterator_next(it.get(), item.get())) {
      case GST_ITERATOR_OK:
        session.log_element_property(GST_ELEMENT(g_value_get_object(item.get())), "stats");
        // Reset so the holder is empty for the next gst_iterator_next; this also releases its
        // reference to the element.
        g_value_reset(item.get());
        break;
      case GST_ITERATOR_DONE:
        return {};
      // The bin's children changed during the iteration; this pass gives up rather than starting
      // over.
      case GST_ITERATOR_RESYNC:
        return fail("Element iteration failed: Resync");
      case GST_ITERATOR_ERROR:
        return fail("Element iteration failed: Error");
    }
  }
}

}  // namespace

VoidResult StreamingSession::log_jitter_buffer_stats() const { return log_stats_of_factory(*this, "rtpjitterbuffer"); }

VoidResult StreamingSession::log_rtp_session_stats() const { return log_stats_of_factory(*this, "rtpsession"); }

void StreamingSession::log_element_property(GstElement* element, const char* property_name) const {
  // An element without the property logs nothing.
  GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), property_name);
  if (!pspec) return;
  GValueHolder value;
  g_value_init(value.get(), G_PARAM_SPEC_VALUE_TYPE(pspec));
  g_object_get_property(G_OBJECT(element), property_name, value.get());
  if (!log::enabled(log::Level::Debug, kTarget)) return;
  log::debug(kTarget, "<{}> - {} {}: {}", session_id_, GST_OBJECT_NAME(element), property_name,
             ssd::debug_value(value.get()));
}

void StreamingSession::log_element_stats() const {
  // A pass that meets a stop under way skips: the next one sees it stopped.
  std::unique_lock lock(stats_mutex_, std::try_to_lock);
  // try_to_lock never waits, so a pass on the executor is not blocked by whoever holds
  // stats_mutex_; once stats_ended_ is set, every pass returns here.
  if (!lock || stats_ended_) return;
  (void)log_jitter_buffer_stats();
  (void)log_rtp_session_stats();
}

void StreamingSession::log_all_stats() const {
  log_element_stats();

  GCharPtr name(gst_object_get_name(GST_OBJECT(webrtcbin_.get())));
  // The name is copied into the context; an unnamed webrtcbin logs an empty name.
  auto* context = new GetStatsContext{session_id_, name ? name.get() : ""};
  auto promise = GstPtr<GstPromise>::adopt(gst_promise_new_with_change_func(
      on_get_stats_reply, context, +[](gpointer data) { delete static_cast<GetStatsContext*>(data); }));
  // A null pad asks for the stats of the whole webrtcbin; the reply arrives later in
  // on_get_stats_reply.
  g_signal_emit_by_name(webrtcbin_.get(), "get-stats", static_cast<GstPad*>(nullptr), promise.get());
}

void streaming_session_detail::log_periodic_stats(const std::shared_ptr<StreamingSession>& session,
                                                  std::chrono::steady_clock::duration interval) {
  // The shared pointer is turned into the weak one that periodic_stats takes, so the spawned loop
  // does not own the session.
  spawn(session->executor(), periodic_stats(session, interval));
}

VoidResult StreamingSession::try_log_pipeline_structure() {
  // The test and the update happen under one write lock, so the tree is logged once even when
  // COMPLETED arrives more than once.
  auto logged = pipeline_logged_.write();
  if (!logged) return fail("Failed to acquire pipeline log lock: {}", logged.error());
  if (!**logged) {
    ssd::log_element_and_children(GST_ELEMENT(pipeline_.get()), 0);
    **logged = true;
  }
  return {};
}

void streaming_session_detail::log_element_and_children(GstElement* element, std::size_t indent) {
  GCharPtr name(gst_object_get_name(GST_OBJECT(element)));
  // "{:{}}" pads an empty string to the indent width: at depth 2, two spaces come before the name.
  log::debug(kTarget, "{:{}}{} [{}]", "", indent, name ? name.get() : "", ssd::factory_name(element));
  if (!GST_IS_BIN(element)) return;

  std::vector<GstPtr<GstElement>> children;
  // Children get a reference under the bin's lock and are logged after it is released, so the
  // recursion never holds the lock and each child stays alive if the bin changes meanwhile.
  GST_OBJECT_LOCK(element);
  for (GList* l = GST_BIN_CHILDREN(GST_BIN(element)); l; l = l->next)
    children.push_back(GstPtr<GstElement>::ref(GST_ELEMENT(l->data)));
  GST_OBJECT_UNLOCK(element);
  // Each level of nesting adds two spaces of indent.
  for (const auto& child : children) log_element_and_children(child.get(), indent + 2);
}

}  // namespace corvane
