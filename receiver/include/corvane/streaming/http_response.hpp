#pragma once

// One HTTP response as the HTTP server sends it: status, headers in order,
// and a body that is either a fixed text or a stream of byte chunks.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include "corvane/runtime/channel.hpp"

namespace corvane {

using BodyChunk = std::vector<std::uint8_t>;

// The bounds of the body path, from the pull loop's hand-over to the TLS
// write. Each appsink buffer stays one HTTP chunk (one HTTP/2 DATA frame)
// whatever these are; they only decide how many go together.
struct BodyLimits {
  // Chunks in one hand-over of the pull loop, and the bytes after which it
  // takes no more (the session's default; tests shorten it).
  static constexpr std::size_t group_chunks = 64;
  static constexpr std::size_t group_bytes = 64 * 1024;
  // What one TLS write of the HTTPS server takes of what is queued.
  static constexpr std::size_t write_bytes = 256 * 1024;
  // An HTTP/2 body is no longer pulled while this much of it waits for the
  // client's flow-control window.
  static constexpr std::size_t http2_pending_bytes = 1024 * 1024;
  // Queued for a client that does not read; past this the session is torn
  // down as if the client had gone (the session's default).
  static constexpr std::size_t queued_bytes = std::size_t{64} << 20;
};

// Chunks handed over together: their bytes back to back in one allocation,
// and where each one ends. Each chunk stays one data frame of the wire; the
// group only saves an allocation (and a free on another thread) per chunk.
class BodyGroup {
 public:
  BodyGroup() = default;
  // A group of one chunk.
  explicit BodyGroup(std::span<const std::uint8_t> chunk) { append(chunk); }

  void reserve(std::size_t bytes) { bytes_.reserve(bytes); }
  void append(std::span<const std::uint8_t> chunk) {
    // resize and copy: GCC 12 warns falsely on a range insert here.
    const std::size_t at = bytes_.size();
    bytes_.resize(at + chunk.size());
    if (!chunk.empty()) std::memcpy(bytes_.data() + at, chunk.data(), chunk.size());
    ends_.push_back(static_cast<std::uint32_t>(bytes_.size()));
  }

  bool empty() const noexcept { return ends_.empty(); }
  std::size_t size() const noexcept { return ends_.size(); }
  std::size_t bytes() const noexcept { return bytes_.size(); }
  std::span<const std::uint8_t> operator[](std::size_t i) const noexcept {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::span<const std::uint8_t>(bytes_).subspan(begin, ends_[i] - begin);
  }

  friend bool operator==(const BodyGroup&, const BodyGroup&) = default;

 private:
  std::vector<std::uint8_t> bytes_;
  // Inline for a typical group, and small enough that a channel's queue
  // node holds several groups.
  boost::container::small_vector<std::uint32_t, 8> ends_;
};

// A streaming body. The server awaits `next()` for each group of data frames
// and may drain `try_next()` to batch groups that are already queued (up to
// BodyLimits::write_bytes);
// std::nullopt from `next()` ends the body. The server destroys the body when
// the client goes away or the body ended (which may run teardown: see
// ResponseStreamWithDrop).
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  virtual boost::asio::awaitable<std::optional<BodyGroup>> next() = 0;
  virtual std::optional<BodyGroup> try_next() = 0;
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
