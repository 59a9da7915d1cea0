#pragma once

// Takes a streaming body's chunks in groups, one group per write, for both
// protocol halves. Each chunk stays one chunk of the wire (an HTTP/1.1 chunk,
// an HTTP/2 DATA frame); only how many share a write changes.
//
// A chunk may be held back for up to `hold` after it arrived in the body, and
// never while more than `hold_bytes` wait, so that a stream of small muxed
// buffers costs one wake-up and one TLS record per hold instead of one per
// buffer. While a group is held the writer is not woken by each arrival:
// after a write it looks again `hold` later, and only when that finds nothing
// does it wait for the next chunk. The end of the body ends a hold at once.
// The first group of a body is never held, so that its first bytes are not
// delayed.
//
// Runs on the connection's strand, like the writer that owns it.

#include <chrono>
#include <cstddef>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "corvane/streaming/http_response.hpp"

namespace kvo_corvane::https_detail {

class BodyGroups {
 public:
  struct Limits {
    bool batch = true;                     // take what is already queued along with the next chunk
    std::chrono::milliseconds hold{0};     // zero: nothing is held
    std::size_t hold_bytes = 64 * 1024;    // a hold ends once this much waits
    std::size_t batch_bytes = 256 * 1024;  // a group takes no more than about this much
  };

  BodyGroups(corvane::ResponseBody& body, Limits limits) : body_(body), limits_(limits) {
    if (!limits_.batch) limits_.hold = std::chrono::milliseconds(0);
  }

  // Hands the next group's chunks, in order, to `take`. A group may be empty
  // (a look found nothing). False once the body has ended; nothing was
  // handed to `take` in that call.
  template <class Take>
  boost::asio::awaitable<bool> next(Take take) {
    using Clock = std::chrono::steady_clock;
    std::size_t bytes = 0;
    auto put = [&](corvane::BodyChunk&& chunk) {
      bytes += chunk.size();
      take(std::move(chunk));
    };
    const bool holding = limits_.hold.count() > 0;
    if (!looking_) {
      auto chunk = co_await body_.next();
      if (!chunk) co_return false;
      since_ = Clock::now();  // its arrival in the body
      put(std::move(*chunk));
    }
    if (holding && started_)
      co_await body_.hold(since_ + limits_.hold, limits_.hold_bytes > bytes ? limits_.hold_bytes - bytes : 0);
    started_ = true;
    if (limits_.batch) {
      while (bytes < limits_.batch_bytes) {
        auto more = body_.try_next();
        if (!more) break;
        put(std::move(*more));
      }
    }
    // Whatever comes from here on arrives after this moment. A group cut
    // short by its size leaves chunks that are due already.
    looking_ = holding && bytes > 0;
    since_ = bytes >= limits_.batch_bytes ? Clock::time_point::min() : Clock::now();
    co_return true;
  }

 private:
  corvane::ResponseBody& body_;
  Limits limits_;
  bool started_ = false;
  bool looking_ = false;  // look again at since_ + hold rather than wait for a chunk
  std::chrono::steady_clock::time_point since_{};
};

}  // namespace kvo_corvane::https_detail
