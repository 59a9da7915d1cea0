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
  struct Limits {
    bool batch = true;                     // take what is already queued along with the next chunk
    std::size_t batch_bytes = 256 * 1024;  // a group takes no more than about this much
  };

  BodyGroups(corvane::ResponseBody& body, Limits limits) : body_(body), limits_(limits) {}

  // Hands the groups of the next write, in order, to `take`. False once the
  // body has ended; nothing was handed to `take` in that call.
  template <class Take>
  boost::asio::awaitable<bool> next(Take take) {
    auto group = co_await body_.next();
    if (!group) co_return false;
    std::size_t bytes = group->bytes();
    take(std::move(*group));
    if (limits_.batch) {
      while (bytes < limits_.batch_bytes) {
        auto more = body_.try_next();
        if (!more) break;
        bytes += more->bytes();
        take(std::move(*more));
      }
    }
    co_return true;
  }

 private:
  corvane::ResponseBody& body_;
  Limits limits_;
};

}  // namespace kvo_corvane::https_detail
