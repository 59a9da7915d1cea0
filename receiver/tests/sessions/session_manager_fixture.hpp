#pragma once

// Shared by the session manager's media tests: playback settings for tests,
// the registries' state, the texts a signaling server would send, and a
// reader that plays the HTTP server's part for a streaming body.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/runtime/spawn.hpp"
#include "corvane/sessions/session_manager.hpp"
#include "corvane/streaming/streaming_session.hpp"
#include "kvo_testing/sdp_offer.hpp"
#include "kvo_testing/test_runtime.hpp"
#include "kvo_testing/wait_until.hpp"
#include "session_manager_internal.hpp"

namespace corvane::testing_support {

using namespace std::chrono_literals;

using kvo_testing::wait_until;

// Short enough that a session that gets no sample ends within seconds, and
// that the first key-frame request and statistics pass come early.
inline SessionPlaybackSettings short_playback_settings() {
  SessionPlaybackSettings s;
  s.pull_timeout = 3s;
  s.keyframe_delay = 1s;
  s.stats_interval = 2s;
  return s;
}

// No request, no initialized session and no active session left.
inline bool registries_empty(SessionManager& manager) {
  return (*SessionManagerInternals::requested_sessions(manager).read())->empty() &&
         (*SessionManagerInternals::initialized_sessions(manager).read())->empty() &&
         (*SessionManagerInternals::active_sessions(manager).read())->empty();
}

inline std::string init_session_answer(const std::string& correlation_id, const std::string& session_id) {
  nlohmann::json answer = {
      {"type", "initSession"},
      {"targetId", "ignored"},
      {"accessToken", "token"},
      {"stunServers", nlohmann::json::array({{{"urls", nlohmann::json::array({"stun://127.0.0.1:3478"})}}})},
      {"turnServers",
       nlohmann::json::array(
           {{{"urls", nlohmann::json::array({"turn://127.0.0.1:3478"})}, {"username", "user"}, {"password", "pass"}}})},
      {"correlationId", correlation_id},
      {"data",
       {{"apiVersion", "1.0"},
        {"sessionId", session_id},
        {"method", "initSession"},
        {"params", {{"type", "live"}}},
        {"type", "request"}}}};
  return answer.dump();
}

inline std::string signaling_text(nlohmann::json data, const std::string& correlation_id) {
  return nlohmann::json{{"type", "signaling"}, {"correlationId", correlation_id}, {"data", std::move(data)}}.dump();
}

inline std::string sdp_offer_text(const std::string& session_id, const std::string& sdp,
                                  const std::string& correlation_id = "offer-correlation") {
  return signaling_text({{"apiVersion", "1.0"},
                         {"type", "request"},
                         {"method", "setSdpOffer"},
                         {"sessionId", session_id},
                         {"params", {{"type", "offer"}, {"sdp", sdp}}}},
                        correlation_id);
}

inline std::string sdp_answer_response_text(const std::string& session_id) {
  return signaling_text({{"apiVersion", "1.0"},
                         {"type", "response"},
                         {"method", "setSdpAnswer"},
                         {"sessionId", session_id},
                         {"data", nlohmann::json::object()}},
                        "answer-correlation");
}

inline std::string ice_candidate_text(const std::string& session_id, const std::string& candidate,
                                      std::uint32_t sdp_m_line_index, const std::string& correlation_id) {
  return signaling_text({{"apiVersion", "1.0"},
                         {"type", "request"},
                         {"method", "addIceCandidate"},
                         {"sessionId", session_id},
                         {"params", {{"candidate", candidate}, {"sdpMLineIndex", sdp_m_line_index}}}},
                        correlation_id);
}

// A video-only offer (optionally with AAC audio) that webrtcbin accepts;
// nothing answers it.
inline std::string static_sdp_offer(bool audio = false) {
  return kvo_testing::sdp_offer(audio ? "127 MPEG4-GENERIC/48000/2" : "");
}

// Plays the HTTP server's part for one streaming body: takes every chunk
// on the runtime and destroys the body when stopped or when the body ends.
class BodyReader {
 public:
  BodyReader(boost::asio::any_io_executor executor, std::unique_ptr<ResponseBody> body)
      : state_(std::make_shared<State>()) {
    task_ = spawn_cancellable(executor, run(state_, std::move(body)));
  }
  ~BodyReader() { drop(); }

  // Destroys the body on a runtime thread (as a departing client does) and
  // waits until that is done.
  void drop() {
    state_->dropping.store(true);
    task_.cancel();
    wait_until([&] { return state_->done.load(); }, 30s);
  }

  // The body was destroyed; by_itself: because it ended, not by drop().
  bool ended() const { return state_->done.load(); }
  bool ended_by_itself() const { return state_->done.load() && state_->ended.load(); }
  std::size_t bytes() const {
    std::lock_guard lock(state_->mutex);
    return state_->data.size();
  }
  std::size_t chunks() const { return state_->chunks.load(); }
  std::vector<std::uint8_t> data() const {
    std::lock_guard lock(state_->mutex);
    return state_->data;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<std::uint8_t> data;
    std::atomic<std::size_t> chunks{0};
    std::atomic<bool> dropping{false};
    std::atomic<bool> ended{false};
    std::atomic<bool> done{false};
  };

  static boost::asio::awaitable<void> run(std::shared_ptr<State> state, std::unique_ptr<ResponseBody> body) {
    struct Done {
      State& state;
      ~Done() { state.done.store(true); }
    };
    for (;;) {
      auto group = co_await body->next();
      if (!group) break;
      std::lock_guard lock(state->mutex);
      for (std::size_t i = 0; i < group->size(); ++i)
        state->data.insert(state->data.end(), (*group)[i].begin(), (*group)[i].end());
      state->chunks.fetch_add(group->size());
    }
    // A cancelled wait also ends in nullopt.
    state->ended.store(!state->dropping.load());
    Done done{*state};
    body.reset();
  }

  std::shared_ptr<State> state_;
  TaskHandle task_;
};

}  // namespace corvane::testing_support
