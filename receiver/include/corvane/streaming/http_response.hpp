#pragma once

// One HTTP response as the HTTP server sends it: status, headers in order,
// and a body that is either a fixed text or a stream of byte chunks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane/runtime/channel.hpp"

namespace corvane {

using BodyChunk = std::vector<std::uint8_t>;

// A streaming body. The server awaits `next()` for each data frame and may
// drain `try_next()` to batch chunks that are already queued; std::nullopt
// from `next()` ends the body. The server destroys the body when the client
// goes away or the body ended (which may run teardown: see ResponseStreamWithDrop).
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  virtual boost::asio::awaitable<std::optional<BodyChunk>> next() = 0;
  virtual std::optional<BodyChunk> try_next() = 0;
};

struct HttpResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::variant<std::string, std::unique_ptr<ResponseBody>> body;

  static HttpResponse text(unsigned status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.body = std::move(body);
    return r;
  }
};

}  // namespace corvane
