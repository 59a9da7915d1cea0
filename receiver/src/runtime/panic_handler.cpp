#include "corvane/runtime/panic_handler.hpp"

#include <fmt/format.h>

namespace corvane {

boost::asio::awaitable<std::string> receive_panic() {
  auto [sender, receiver] = make_channel<std::string>();
  // The hook owns the only sender: the channel closes only when a later
  // installation drops this hook.
  set_panic_hook([sender = std::move(sender)](const PanicInfo& info) { handle_panic(sender, info); });
  auto text = co_await receiver.receive();
  receiver.close();
  co_return text ? std::move(*text) : std::string("Panic received ended");
}

void handle_panic(const Sender<std::string>& sender, const PanicInfo& info) {
  const std::string_view message = info.message ? std::string_view(*info.message) : "<non-string panic payload>";
  (void)sender.send(fmt::format("Application panic occurred at {}:{}: {}", info.file, info.line, message));
}

}  // namespace corvane
