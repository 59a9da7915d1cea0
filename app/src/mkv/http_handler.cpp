#include "kvo_corvane/mkv/http_handler.hpp"

#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "corvane/logging/logging.hpp"
#include "corvane/runtime/channel.hpp"
#include "corvane/runtime/spawn.hpp"
#include "corvane/runtime/text.hpp"
#include "corvane/sessions/session_manager.hpp"
#include "corvane/signaling/signaling_messages.hpp"
#include "corvane/signaling/signaling_requests.hpp"
#include "kvo_corvane/registry/signaling_server_manager.hpp"

namespace kvo_corvane {
namespace {

namespace net = boost::asio;

constexpr std::string_view kTarget = "kvo_corvane";

// Status, version, headers and the kind of body.
std::string debug_response(const corvane::HttpResponse& response) {
  std::string out = fmt::format("Response {{ status: {}, version: HTTP/1.1, headers: {{", response.status);
  bool first = true;
  for (const auto& [name, value] : response.headers) {
    out += first ? "" : ", ";
    first = false;
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out += corvane::debug_string(lower) + ": " + corvane::debug_string(value);
  }
  out += "}, body: ";
  if (const auto* text = std::get_if<std::string>(&response.body)) {
    out += fmt::format("Full({} bytes)", text->size());
  } else {
    out += "Streaming";
  }
  out += " }";
  return out;
}

const std::string* find(const QueryParameters& query, const std::string& name) {
  const auto it = query.find(name);
  return it == query.end() ? nullptr : &it->second;
}

}  // namespace

net::awaitable<corvane::HttpResponse> handle_http_request(const QueryParameters& query,
                                                          const corvane::ApplicationConfiguration& config,
                                                          const SignalingServerManager& servers) {
  corvane::log::debug(kTarget, "before handle_http_request");
  auto result = co_await handle_http_request_inner(query, config, servers);
  // A dropped request (the client left) answers nobody.
  const bool dropped = corvane::is_cancelled(co_await net::this_coro::cancellation_state);
  if (dropped) co_return corvane::HttpResponse::text(400, "No HTTP response available.");
  corvane::HttpResponse response =
      result ? std::move(*result) : corvane::HttpResponse::text(400, result.error().message());
  corvane::log::debug(kTarget, "after handle_http_request");
  co_return response;
}

net::awaitable<corvane::Result<corvane::HttpResponse>> handle_http_request_inner(
    const QueryParameters& query, const corvane::ApplicationConfiguration& config,
    const SignalingServerManager& servers) {
  const std::string* server = find(query, "server");
  if (!server) co_return corvane::fail("URL parameter 'server' is missing in the request.");
  const std::string* target = find(query, "target");
  if (!target) co_return corvane::fail("URL parameter 'target' is missing in the request.");
  std::optional<std::string> session;
  if (const std::string* given = find(query, "session")) session = *given;

  auto handle = servers.get_server(*server);
  if (!handle) co_return std::unexpected(handle.error());
  co_return co_await handle_http_request_for_target(*target, session, std::move(handle->session_manager),
                                                    std::move(handle->outgoing_sender), config);
}

net::awaitable<corvane::Result<corvane::HttpResponse>> handle_http_request_for_target(
    const std::string& target, const std::optional<std::string>& session,
    std::shared_ptr<corvane::SessionManager> session_manager, corvane::OutgoingSender outgoing_sender,
    const corvane::ApplicationConfiguration& config) {
  // Both are the client's text: masked and bounded.
  const auto shown_session = session ? std::optional<std::string>(corvane::outside_text(*session)) : std::nullopt;
  corvane::log::info(kTarget, "Server request received: target={}, session={}",
                     corvane::outside_text(corvane::debug_string(target)), corvane::debug_string(shown_session));
  // Ends the request on every way out without a response, the client
  // leaving and cancellation included.
  auto request = session_manager->request_session(
      target, config.gstreamer ? config.gstreamer->elements : std::optional<corvane::GStreamerElementsConfiguration>());
  if (!request) co_return std::unexpected(std::move(request.error()));

  const std::string session_id = session ? *session : corvane::new_uuid_v4();
  auto record =
      corvane::init_session_request(request->correlation_id(), target, session_id, config.audio_enabled.value_or(true));
  record.wanted_while = request->interest();
  // Registered before it is queued, so the answer always finds the request.
  if (!outgoing_sender->send(std::move(record))) co_return corvane::fail("channel closed");

  auto response = co_await request->response();
  if (!response) co_return corvane::fail("No HTTP response available.");
  corvane::log::debug(kTarget, "HTTP response: {}", debug_response(*response));
  co_return std::move(*response);
}

}  // namespace kvo_corvane
