#include "corvane/runtime/panic.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace corvane {
namespace {

struct HookSlot {
  std::mutex mutex;
  std::shared_ptr<PanicHook> hook;
};

// Allocated once and never destroyed: a thread that outlives main may panic
// while exit handlers run.
HookSlot& hook_slot() {
  static auto* slot = new HookSlot();
  return *slot;
}

}  // namespace

void set_panic_hook(PanicHook hook) {
  auto next = std::make_shared<PanicHook>(std::move(hook));
  auto& slot = hook_slot();
  std::lock_guard lock(slot.mutex);
  slot.hook = std::move(next);
}

void invoke_panic_hook(const PanicInfo& info) noexcept {
  std::shared_ptr<PanicHook> hook;
  {
    auto& slot = hook_slot();
    std::lock_guard lock(slot.mutex);
    hook = slot.hook;
  }
  try {
    if (hook && *hook) {
      (*hook)(info);
      return;
    }
    auto text =
        fmt::format("thread panicked at {}:{}:\n{}\n", info.file, info.line, info.message.value_or("Box<dyn Any>"));
    std::fputs(text.c_str(), stderr);
  } catch (...) {
    // A hook never fails the failing thread a second time.
  }
}

void panic(std::string message, std::source_location where) {
  invoke_panic_hook(PanicInfo{where.file_name(), static_cast<unsigned>(where.line()), std::move(message)});
  throw PanicUnwind();
}

void report_escaped_exception(std::exception_ptr error, std::source_location where) noexcept {
  PanicInfo info{where.file_name(), static_cast<unsigned>(where.line()), std::nullopt};
  try {
    std::rethrow_exception(error);
  } catch (const PanicUnwind&) {
    return;
  } catch (const std::exception& e) {
    info.message = e.what();
  } catch (...) {
  }
  invoke_panic_hook(info);
}

}  // namespace corvane
