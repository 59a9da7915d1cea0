#pragma once

// Plays a GET "/mkv" client together with its handler and the HTTP server:
// waits for its request's one response, reads a streaming body, and, when
// told to leave (or when the body ends), lets go of both the way the HTTP
// server does: the body first, then the request.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "corvane/runtime/spawn.hpp"
#include "corvane/sessions/session_manager.hpp"
#include "session_manager_fixture.hpp"

namespace corvane::testing_support {

class TestClient {
 public:
  TestClient(boost::asio::any_io_executor executor, PendingRequest request)
      : state_(std::make_shared<State>()), task_(spawn_cancellable(executor, run(state_, std::move(request)))) {}
  ~TestClient() { leave(); }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Leaves at once (cancels the wait or the read) and waits until the body
  // and the request are gone. Dropping the body stops the session, so a stop
  // that never returns shows here.
  void leave() {
    task_.cancel();
    if (!wait_until([&] { return state_->done.load(); }, std::chrono::seconds(30)))
      ADD_FAILURE() << "a client's request and body were not gone 30 s after it left";
  }

  std::optional<unsigned> status() const {
    const unsigned status = state_->status.load();
    return status == 0 ? std::nullopt : std::optional<unsigned>(status);
  }
  std::size_t bytes() const { return state_->bytes.load(); }
  bool done() const { return state_->done.load(); }

 private:
  struct State {
    std::atomic<unsigned> status{0};
    std::atomic<std::size_t> bytes{0};
    std::atomic<bool> done{false};
  };

  static boost::asio::awaitable<void> run(std::shared_ptr<State> state, PendingRequest request) {
    struct Done {
      State& state;
      ~Done() { state.done.store(true); }
    } done{*state};
    // Locals go before the parameters: `done` is set only after both are gone.
    PendingRequest owned = std::move(request);
    auto response = co_await owned.response();
    if (!response) co_return;
    state->status.store(response->status);
    auto* body = std::get_if<std::unique_ptr<ResponseBody>>(&response->body);
    if (!body || !*body) co_return;
    for (;;) {
      auto group = co_await (*body)->next();
      if (!group) break;
      state->bytes.fetch_add(group->bytes());
    }
  }

  std::shared_ptr<State> state_;
  TaskHandle task_;
};

}  // namespace corvane::testing_support
