#include "corvane/runtime/panic.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace corvane {
namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<PanicHook>& hook_slot() {
  static std::shared_ptr<PanicHook> hook;
  return hook;
}

}  // namespace

void set_panic_hook(PanicHook hook) {
  auto next = std::make_shared<PanicHook>(std::move(hook));
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(next);
}

void invoke_panic_hook(const PanicInfo& info) noexcept {
  std::shared_ptr<PanicHook> hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  try {
    if (hook && *hook) {
      (*hook)(info);
      return;
    }
    auto text = fmt::format("thread panicked at {}:{}:\n{}\n", info.file, info.line,
                            info.message.value_or("Box<dyn Any>"));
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
