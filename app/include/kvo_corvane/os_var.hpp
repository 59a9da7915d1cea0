#pragma once

// Deployment settings from the process environment.

#include <string>

#include "corvane/runtime/error.hpp"

namespace kvo_corvane {

// The variable's value exactly as set (an empty value is the empty text).
// Fails with "Environment variable '<name>' is not set." or, for a value that
// is not Unicode text, "Could not get string value from environment variable '<name>'".
corvane::Result<std::string> get_os_var_string(const std::string& name);

}  // namespace kvo_corvane
