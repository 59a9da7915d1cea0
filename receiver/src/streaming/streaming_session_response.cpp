/*
 * Wraps the receiving end of a session's body channel as an HTTP response body, with a byte
 * backlog shared between the side that sends groups and this body that takes them. Each group read
 * subtracts its bytes from the backlog. Once the backlog is abandoned, every read returns no group
 * at once, even with groups still queued. The drop callback given at creation runs when the body
 * is destroyed.
 */
#include "corvane/streaming/streaming_session.hpp"

#include "corvane/logging/logging.hpp"
#include "corvane/runtime/panic.hpp"

namespace corvane {

ResponseStreamWithDrop::ResponseStreamWithDrop(Receiver<BodyGroup> stream, std::move_only_function<void()> on_drop,
                                               std::shared_ptr<BodyBacklog> backlog)
    : stream_(std::move(stream)), on_drop_(std::move(on_drop)), backlog_(std::move(backlog)) {}

ResponseStreamWithDrop::~ResponseStreamWithDrop() {
  log::debug(streaming_session_target, "ResponseStreamWithDrop<S>::drop");
  // The callback runs before the receiving end goes, on this thread.
  if (auto on_drop = std::exchange(on_drop_, std::nullopt); on_drop && *on_drop) run_guarded(*on_drop);
}

// Keeps the backlog counting only bytes still in the channel; an empty read passes through
// untouched.
std::optional<BodyGroup> ResponseStreamWithDrop::taken(std::optional<BodyGroup> group) {
  if (group && backlog_) backlog_->take(group->bytes());
  return group;
}

boost::asio::awaitable<std::optional<BodyGroup>> ResponseStreamWithDrop::next() {
  if (backlog_ && backlog_->abandoned()) co_return std::nullopt;
  co_return taken(co_await stream_.receive());
}

std::optional<BodyGroup> ResponseStreamWithDrop::try_next() {
  if (backlog_ && backlog_->abandoned()) return std::nullopt;
  return taken(stream_.try_receive());
}

// The same backlog goes to the body and, with the sender, to the caller, so both ends see one byte
// count.
Result<StreamingResponse> StreamingSession::create_http_response(std::move_only_function<void()> on_drop) {
  auto [sender, receiver] = make_channel<BodyGroup>();
  auto backlog = std::make_shared<BodyBacklog>();
  HttpResponse response;
  response.status = 200;
  response.headers.emplace_back("Content-Type", "video/x-matroska");
  response.headers.emplace_back("Cache-Control", "no-cache");
  response.body = std::make_unique<ResponseStreamWithDrop>(std::move(receiver), std::move(on_drop), backlog);
  return StreamingResponse{std::move(response), std::move(sender), std::move(backlog)};
}

}  // namespace corvane
