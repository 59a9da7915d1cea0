#include "kvo_corvane/os_var.hpp"

#include "corvane/runtime/platform.hpp"

namespace kvo_corvane {

corvane::Result<std::string> get_os_var_string(const std::string& name) {
  auto value = corvane::platform::env_var(name);
  if (value) return std::move(*value);
  switch (value.error()) {
    case corvane::platform::EnvLookup::Unset:
      return corvane::fail("Environment variable '{}' is not set.", name);
    case corvane::platform::EnvLookup::NotUnicode:
      break;
  }
  // The value itself stays out of the message.
  return corvane::fail("Could not get string value from environment variable '{}'", name);
}

}  // namespace kvo_corvane
