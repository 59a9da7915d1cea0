/*
 * Sits between local clients and an upstream loopback port, copying bytes both ways, and can
 * freeze that copying on command to simulate a stalled network. The constructor binds an ephemeral
 * loopback port, starts the accept coroutine and runs the io_context on a thread of its own. Each
 * accepted client gets an upstream connection and two pump coroutines, one per direction. stall,
 * stall_to_server and forward post their flag changes to that thread and block until they are
 * applied, and the destructor closes every socket so the pumps can end before the context stops.
 */
#include "kvo_testing/stalling_proxy.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kvo_testing {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
// Completions yield a tuple holding the error code instead of throwing, so each failure is handled
// inline.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

}  // namespace

// Everything below runs on the proxy's one thread.
struct StallingProxy::State {
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t upstream_port = 0;
  // Blocks both directions, while stalled_to_server blocks only pumps whose to_server is true.
  bool stalled = false;
  bool stalled_to_server = false;  // client-to-server bytes only
  // Pumps wait on it while stalled; forward() cancels it.
  net::steady_timer gate{io, net::steady_timer::time_point::max()};
  // Atomic because it is incremented on the proxy's thread but read by connection_count from any
  // thread.
  std::atomic<std::size_t> accepted{0};
  // Weak pointers let the destructor close sockets that are still open without keeping finished
  // connections alive.
  std::vector<std::weak_ptr<tcp::socket>> sockets;
  std::thread thread;

  // The flags are checked again after each wake, so a stall set again after a cancel parks the
  // pump once more.
  net::awaitable<void> wait_while_stalled(bool to_server) {
    while (stalled || (to_server && stalled_to_server)) co_await gate.async_wait(use_tuple);
  }

  // One direction of one connection. Data read just before a stall is held
  // here and written after it.
  static net::awaitable<void> pump(std::shared_ptr<State> self, std::shared_ptr<tcp::socket> from,
                                   std::shared_ptr<tcp::socket> to, bool to_server) {
    std::vector<char> buffer(16 * 1024);
    for (;;) {
      // The wait comes both before and after the read, so bytes read just as a stall begins are
      // only written after forward().
      co_await self->wait_while_stalled(to_server);
      auto [read_error, n] = co_await from->async_read_some(net::buffer(buffer), use_tuple);
      co_await self->wait_while_stalled(to_server);
      // On EOF or a read error, only the sending side of the other socket is shut down, so the
      // reverse direction can still drain.
      if (read_error) {
        boost::system::error_code ignored;
        to->shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      auto [write_error, written] = co_await net::async_write(*to, net::buffer(buffer.data(), n), use_tuple);
      if (write_error) {
        boost::system::error_code ignored;
        from->close(ignored);
        co_return;
      }
    }
  }

  static net::awaitable<void> serve(std::shared_ptr<State> self, std::shared_ptr<tcp::socket> client) {
    auto upstream = std::make_shared<tcp::socket>(self->io);
    auto [ec] = co_await upstream->async_connect(tcp::endpoint(net::ip::address_v4::loopback(), self->upstream_port),
                                                 use_tuple);
    if (ec) co_return;
    self->sockets.push_back(upstream);
    // The client-to-upstream pump is the one marked to_server, which is why stall_to_server()
    // freezes only that direction.
    net::co_spawn(self->io, pump(self, client, upstream, true), net::detached);
    net::co_spawn(self->io, pump(self, upstream, client, false), net::detached);
  }

  static net::awaitable<void> accept(std::shared_ptr<State> self) {
    for (;;) {
      auto client = std::make_shared<tcp::socket>(self->io);
      auto [ec] = co_await self->acceptor.async_accept(*client, use_tuple);
      if (ec) co_return;
      // Counted before the upstream connect, so a client whose upstream connect fails is still
      // included.
      ++self->accepted;
      self->sockets.push_back(client);
      net::co_spawn(self->io, serve(self, client), net::detached);
    }
  }
};

StallingProxy::StallingProxy(std::uint16_t upstream_port) : state_(std::make_shared<State>()) {
  state_->upstream_port = upstream_port;
  const tcp::endpoint endpoint(net::ip::address_v4::loopback(), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(net::socket_base::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  net::co_spawn(state_->io, State::accept(state_), net::detached);
  // The lambda holds its own shared_ptr, so State outlives the thread even while the destructor
  // runs.
  state_->thread = std::thread([state = state_] { state->io.run(); });
}

StallingProxy::~StallingProxy() {
  // Runs on the proxy's thread. Clearing the flags and cancelling the gate wakes any pump parked
  // in wait_while_stalled, so it can run into its closed socket.
  net::post(state_->io, [state = state_] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
    for (auto& weak : state->sockets)
      if (auto socket = weak.lock()) socket->close(ignored);
    state->stalled = false;
    state->stalled_to_server = false;
    state->gate.cancel();
  });
  // The pumps end once their sockets are closed; stop() covers any straggler.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // stop() abandons any coroutine still suspended, and join() waits for run() to return.
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t StallingProxy::port() const { return state_->acceptor.local_endpoint().port(); }

std::string StallingProxy::address() const { return "127.0.0.1:" + std::to_string(port()); }

// Both return once the proxy's thread has taken the change.
void StallingProxy::stall() {
  std::promise<void> done;
  // Capturing done by reference holds because the caller blocks on its future until this handler
  // has run.
  net::post(state_->io, [state = state_, &done] {
    state->stalled = true;
    done.set_value();
  });
  done.get_future().wait();
}

void StallingProxy::stall_to_server() {
  std::promise<void> done;
  net::post(state_->io, [state = state_, &done] {
    state->stalled_to_server = true;
    done.set_value();
  });
  done.get_future().wait();
}

void StallingProxy::forward() {
  std::promise<void> done;
  net::post(state_->io, [state = state_, &done] {
    state->stalled = false;
    state->stalled_to_server = false;
    // Only waits already pending are cancelled; any later wait_while_stalled with a flag set would
    // park again.
    state->gate.cancel();
    done.set_value();
  });
  done.get_future().wait();
}

std::size_t StallingProxy::connection_count() const { return state_->accepted.load(); }

}  // namespace kvo_testing
