#pragma once

// Takes a streaming body's groups of chunks, what is queued per write, for
// both protocol halves. Each chunk stays one chunk of the wire (an HTTP/1.1
// chunk, an HTTP/2 DATA frame); only how many share a write changes. Nothing
// is held here: the session's pull loop gathers small buffers before it hands
// them over, so a write takes what arrived since the last one.
//
// Runs on the connection's strand, like the writer that owns it.

#include <cstddef>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "corvane/streaming/http_response.hpp"

namespace kvo_corvane::https_detail {

class BodyGroups {
 public:
  explicit BodyGroups(corvane::ResponseBody& body) : body_(body) {}

  // Hands the groups of the next write, in order, to `take`: the next one,
  // and those already queued up to about BodyLimits::write_bytes. False once
  // the body has ended; nothing was handed to `take` in that call.
  template <class Take>
  boost::asio::awaitable<bool> next(Take take) {
    auto group = co_await body_.next();
    if (!group) co_return false;
    std::size_t bytes = group->bytes();
    take(std::move(*group));
    while (bytes < corvane::BodyLimits::write_bytes) {
      auto more = body_.try_next();
      if (!more) break;
      bytes += more->bytes();
      take(std::move(*more));
    }
    co_return true;
  }

 private:
  corvane::ResponseBody& body_;
};

}  // namespace kvo_corvane::https_detail
