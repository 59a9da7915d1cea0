// HTTP/2 with prior knowledge on one TLS connection, through nghttp2's
// session API: bytes read from the TLS stream are fed to the session, and
// what the session has to send goes out in as few TLS writes as possible.
//
// Thread affinity: everything here runs on the connection's strand,
// nghttp2's callbacks included (they are only called from inside
// nghttp2_session_mem_recv / mem_send / resume_data).

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "corvane/runtime/panic.hpp"
#include "corvane/runtime/spawn.hpp"
#include "https_server_continuation.hpp"
#include "https_server_internal.hpp"

namespace kvo_corvane::https_detail {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// A body stops being pulled while this much of it waits for the client's
// flow-control window, so a slow client leaves the chunks in the session's
// own (bounded) queue.
constexpr std::size_t pending_limit = corvane::BodyLimits::http2_pending_bytes;
// Each stream is a request, and a /mkv request starts a camera session on a
// signaling server: one connection may not hold an unbounded number.
constexpr uint32_t max_concurrent_streams = 100;
// Streams its client may reset (a burst, then so many a second) before the
// connection is ended with GOAWAY. Each reset stream was a request begun, and
// a /mkv request sends a record to a signaling server before its reset is read.
constexpr uint64_t reset_burst = max_concurrent_streams;
constexpr uint64_t resets_per_second = 10;
// How long a client may take to end its half of a stream once the response
// went out whole, before it is asked to stop with RST_STREAM(NO_ERROR). A
// client sends a small body right behind its headers; reset at once, it can
// meet the reset while it still sends, and some then drop the response too.
constexpr auto half_open_grace = std::chrono::milliseconds(250);

struct StreamState {
  explicit StreamState(int32_t stream_id, const net::any_io_executor& ex) : id(stream_id), drained(ex) {}

  int32_t id;
  std::string method;
  std::string path;
  bool dispatched = false;
  bool in_flight = false;  // dispatched, and its response not yet sent whole
  bool closed = false;

  // Body bytes handed to nghttp2 through the data provider, one DATA frame
  // per chunk (or more where a chunk exceeds the frame size).
  std::deque<corvane::BodyGroup> pending;
  std::size_t chunk = 0;   // into pending.front()
  std::size_t offset = 0;  // into that chunk
  std::size_t pending_bytes = 0;
  bool ended = false;
  // When the client's flow-control window last let body bytes out.
  std::chrono::steady_clock::time_point last_sent = std::chrono::steady_clock::now();

  corvane::TaskHandle task;   // serve_stream, once dispatched
  net::steady_timer drained;  // woken when pending_bytes falls below pending_limit
};

struct Nghttp2Deleter {
  void operator()(nghttp2_session* session) const noexcept { nghttp2_session_del(session); }
  void operator()(nghttp2_session_callbacks* callbacks) const noexcept { nghttp2_session_callbacks_del(callbacks); }
};
using Nghttp2Session = std::unique_ptr<nghttp2_session, Nghttp2Deleter>;
using Nghttp2Callbacks = std::unique_ptr<nghttp2_session_callbacks, Nghttp2Deleter>;

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(TlsStream& stream, const ConnectionContext& context, IdleLimit& idle, WriteProgress& writes)
      : stream_(stream),
        router_(context.router),
        write_timeout_(context.options.write_timeout),
        wake_(stream.get_executor()),
        idle_(idle),
        writes_(writes) {}

  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  net::awaitable<void> run(beast::flat_buffer& initial) {
    if (!start()) co_return;
    const auto data = initial.cdata();
    const auto fed = nghttp2_session_mem_recv(session(), static_cast<const uint8_t*>(data.data()), data.size());
    initial.consume(initial.size());
    // Also when the idle limit stops this task in the middle.
    struct Finish {
      Http2Connection& connection;
      ~Finish() { connection.finish(); }
    } finish_on_exit{*this};
    if (fed >= 0) co_await race(reader(), writer());
  }

 private:
  bool start() {
    nghttp2_session_callbacks* raw_callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&raw_callbacks) != 0) return false;
    const Nghttp2Callbacks callbacks(raw_callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(raw_callbacks, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(raw_callbacks, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(raw_callbacks, &on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(raw_callbacks, &on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(raw_callbacks, &on_frame_send);
    nghttp2_option* raw_option = nullptr;
    if (nghttp2_option_new(&raw_option) != 0) return false;
    const std::unique_ptr<nghttp2_option, decltype(&nghttp2_option_del)> option(raw_option, &nghttp2_option_del);
    nghttp2_option_set_stream_reset_rate_limit(raw_option, reset_burst, resets_per_second);
    // The session copies the callbacks and options; `this` outlives it (the session is a member).
    nghttp2_session* raw_session = nullptr;
    if (nghttp2_session_server_new2(&raw_session, raw_callbacks, this, raw_option) != 0) return false;
    session_.reset(raw_session);
    // Streams past the limit are reset with REFUSED_STREAM by the session.
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_concurrent_streams}};
    return nghttp2_submit_settings(session(), NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
  }

  // The connection is over: every stream task is told to stop, which
  // destroys its response body.
  void finish() {
    closed_ = true;
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, state] : streams) close_stream(*state);
  }

  static void close_stream(StreamState& state) {
    state.closed = true;
    state.drained.cancel();
    state.task.cancel();
  }

  void wake() {
    if (closed_) return;
    wake_pending_ = true;
    wake_.cancel();
  }

  net::awaitable<bool> reader() {
    std::vector<uint8_t> buffer(16 * 1024);
    for (;;) {
      auto [ec, n] = co_await stream_.async_read_some(net::buffer(buffer), use_tuple);
      if (ec) co_return false;
      if (nghttp2_session_mem_recv(session(), buffer.data(), n) < 0) co_return false;
      wake();
    }
  }

  net::awaitable<bool> writer() {
    std::string out;
    for (;;) {
      out.clear();
      while (out.size() < corvane::BodyLimits::write_bytes) {
        const uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session(), &data);
        if (n < 0) co_return false;
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (!out.empty()) {
        const bool written = co_await writes_.write(stream_, net::buffer(out));
        if (!written) co_return false;
        continue;
      }
      if (!nghttp2_session_want_read(session()) && !nghttp2_session_want_write(session())) co_return true;
      if (wake_pending_) {
        wake_pending_ = false;
        continue;
      }
      wake_.expires_at(half_open_.empty() ? net::steady_timer::time_point::max() : half_open_.front().second);
      co_await wake_.async_wait(use_tuple);
      const bool stopped = corvane::is_cancelled(co_await net::this_coro::cancellation_state);
      if (stopped) co_return false;
      wake_pending_ = false;
      reset_half_open_streams();
    }
  }

  // Streams answered whole whose client has not ended its half within the grace.
  void reset_half_open_streams() {
    const auto now = net::steady_timer::clock_type::now();
    while (!half_open_.empty() && half_open_.front().second <= now) {
      const int32_t id = half_open_.front().first;
      half_open_.pop_front();
      if (find(id) && nghttp2_session_get_stream_remote_close(session(), id) == 0)
        nghttp2_submit_rst_stream(session(), NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
    }
  }

  StreamState* find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  void dispatch(StreamState& state) {
    state.dispatched = true;
    state.in_flight = true;
    idle_.request_began();
    auto self = shared_from_this();
    auto shared = streams_.at(state.id);
    HttpRequest request = make_request(state.method, state.path);
    state.task = corvane::spawn_cancellable(stream_.get_executor(), serve_stream(self, shared, std::move(request)));
  }

  static std::string lowercase(std::string_view name) {
    std::string out(name);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
  }

  // Submits the response head; with a data provider when a body follows.
  bool submit(StreamState& state, const corvane::HttpResponse& response, bool with_body,
              std::optional<std::size_t> content_length) {
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(response.status));
    for (const auto& [name, value] : response.headers) fields.emplace_back(lowercase(name), value);
    if (content_length) fields.emplace_back("content-length", std::to_string(*content_length));
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (auto& [name, value] : fields)
      nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()),
                               name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider provider{};
    provider.source.ptr = &state;
    provider.read_callback = &read_body;
    const int rv =
        nghttp2_submit_response(session(), state.id, nva.data(), nva.size(), with_body ? &provider : nullptr);
    wake();
    return rv == 0;
  }

  bool usable(const StreamState& state) const { return !closed_ && !state.closed; }

  static net::awaitable<void> serve_stream(std::shared_ptr<Http2Connection> self, std::shared_ptr<StreamState> state,
                                           HttpRequest request) {
    co_await net::this_coro::throw_if_cancelled(false);
    auto response = co_await self->router_->dispatch(request);
    if (!self->usable(*state)) co_return;  // the response is dropped here
    const bool head = request.method == "HEAD";

    if (auto* text = std::get_if<std::string>(&response.body)) {
      const bool with_body = !head && !text->empty();
      if (with_body) {
        state->pending.emplace_back(std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
        state->pending_bytes = text->size();
      }
      state->ended = true;
      self->submit(*state, response, with_body, text->size());
      co_return;
    }

    auto body = std::move(std::get<std::unique_ptr<corvane::ResponseBody>>(response.body));
    if (head || !body) {
      self->submit(*state, response, false, std::nullopt);
      co_return;
    }
    if (!self->submit(*state, response, true, std::nullopt)) co_return;
    keep_tls_buffers(self->stream_);
    BodyGroups groups(*body);
    for (;;) {
      while (state->pending_bytes >= pending_limit && self->usable(*state)) {
        // A client that keeps its window shut for the write limit does not
        // read this stream: it is reset, and its body goes with it.
        const auto since = std::chrono::steady_clock::now() - state->last_sent;
        if (since >= self->write_timeout_) {
          nghttp2_submit_rst_stream(self->session(), NGHTTP2_FLAG_NONE, state->id, NGHTTP2_CANCEL);
          self->wake();
          co_return;
        }
        state->drained.expires_after(self->write_timeout_ - since);
        co_await state->drained.async_wait(use_tuple);
      }
      if (!self->usable(*state)) co_return;
      const bool more =
          co_await groups.next([&](corvane::BodyGroup&& group) { queue_group(*state, std::move(group)); });
      if (!self->usable(*state)) co_return;
      if (!more) state->ended = true;
      nghttp2_session_resume_data(self->session(), state->id);
      self->wake();
      if (state->ended) co_return;
    }
  }

  static void queue_group(StreamState& state, corvane::BodyGroup group) {
    // Empty chunks are skipped when framed; a group of only those adds nothing.
    if (group.bytes() == 0) return;
    state.pending_bytes += group.bytes();
    state.pending.push_back(std::move(group));
  }

  // ---- nghttp2 callbacks ----

  static Http2Connection& self_of(void* user_data) { return *static_cast<Http2Connection*>(user_data); }

  // No exception may cross nghttp2's C frames: one of ours is a panic, and
  // the session is told that the callback failed.
  template <class F>
  static auto guarded(F&& f, std::source_location where = std::source_location::current()) noexcept -> decltype(f()) {
    try {
      return f();
    } catch (...) {
      corvane::report_escaped_exception(std::current_exception(), where);
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return guarded([&]() -> int {
      if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
      auto& self = self_of(user_data);
      self.streams_.emplace(frame->hd.stream_id,
                            std::make_shared<StreamState>(frame->hd.stream_id, self.stream_.get_executor()));
      return 0;
    });
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user_data) {
    return guarded([&]() -> int {
      if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
      auto* state = self_of(user_data).find(frame->hd.stream_id);
      if (!state) return 0;
      const std::string_view n(reinterpret_cast<const char*>(name), namelen);
      const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
      if (n == ":method") state->method = v;
      if (n == ":path") state->path = v;
      return 0;
    });
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return guarded([&]() -> int {
      if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
      auto& self = self_of(user_data);
      auto* state = self.find(frame->hd.stream_id);
      if (state && !state->dispatched) self.dispatch(*state);
      return 0;
    });
  }

  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
    return guarded([&]() -> int {
      auto& self = self_of(user_data);
      auto it = self.streams_.find(stream_id);
      if (it == self.streams_.end()) return 0;
      auto state = std::move(it->second);
      self.streams_.erase(it);
      close_stream(*state);
      self.answered(*state);
      return 0;
    });
  }

  // A request stops being work in flight once its response went out whole,
  // whatever its client does with its own half of the stream.
  void answered(StreamState& state) {
    if (!state.in_flight) return;
    state.in_flight = false;
    idle_.request_ended();
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    return guarded([&]() -> int {
      if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
          !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
        return 0;
      auto& self = self_of(user_data);
      auto* state = self.find(frame->hd.stream_id);
      if (!state) return 0;
      self.answered(*state);
      // A client that still has its half open after the grace is asked to
      // stop sending (a complete response followed by NO_ERROR), which also
      // frees the stream's place among the concurrent ones.
      if (nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) == 0)
        self.half_open_.emplace_back(frame->hd.stream_id, net::steady_timer::clock_type::now() + half_open_grace);
      return 0;
    });
  }

  // Each call hands out at most one chunk, so every chunk is a DATA frame of
  // its own unless it exceeds the frame size or the flow-control window.
  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* data_flags,
                           nghttp2_data_source* source, void*) {
    auto& state = *static_cast<StreamState*>(source->ptr);
    if (state.pending.empty()) {
      if (!state.ended) return NGHTTP2_ERR_DEFERRED;
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    auto& front = state.pending.front();
    // An empty chunk would be an empty DATA frame: pass over it.
    while (front[state.chunk].empty()) ++state.chunk;
    const auto chunk = front[state.chunk];
    const std::size_t n = std::min(length, chunk.size() - state.offset);
    std::memcpy(buf, chunk.data() + state.offset, n);
    state.offset += n;
    state.pending_bytes -= n;
    state.last_sent = std::chrono::steady_clock::now();
    if (state.offset == chunk.size()) {
      state.offset = 0;
      ++state.chunk;
      // Trailing empty chunks end the group too.
      while (state.chunk < front.size() && front[state.chunk].empty()) ++state.chunk;
      if (state.chunk == front.size()) {
        state.pending.pop_front();
        state.chunk = 0;
      }
    }
    if (state.pending.empty() && state.ended) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    if (state.pending_bytes < pending_limit) state.drained.cancel();
    return static_cast<ssize_t>(n);
  }

  nghttp2_session* session() const { return session_.get(); }

  // Read by reader() and written by writer() only, inside run(); the rest
  // takes its executor, and a streaming body sets its buffer mode.
  TlsStream& stream_;
  std::shared_ptr<const Router> router_;
  std::chrono::milliseconds write_timeout_;
  std::map<int32_t, std::shared_ptr<StreamState>> streams_;
  net::steady_timer wake_;
  bool wake_pending_ = false;
  // Answered streams whose client still sends, with when to reset them (in order).
  std::deque<std::pair<int32_t, net::steady_timer::time_point>> half_open_;
  IdleLimit& idle_;        // the connection task's, which outlives this; counts streams in flight
  WriteProgress& writes_;  // the connection task's too
  bool closed_ = false;
  // Last, so that it goes first: nghttp2 still points at the stream states.
  Nghttp2Session session_;
};

}  // namespace

net::awaitable<void> serve_http2(TlsStream& stream, beast::flat_buffer& buffer, const ConnectionContext& context,
                                 IdleLimit& idle, WriteProgress& writes) {
  auto connection = std::make_shared<Http2Connection>(stream, context, idle, writes);
  co_await race(connection->run(buffer), idle.expired());
}

}  // namespace kvo_corvane::https_detail
