#pragma once

// Files the operator names in the environment: certificates, private keys
// and the password key. Each must be a regular file of bounded size: a path
// to a device (/dev/zero) or a named pipe is refused at once, never read
// without end or waited on.

#include <cstddef>
#include <string>

#include "corvane/runtime/error.hpp"

namespace kvo_corvane {

// Generous for any certificate chain or key an operator would name.
inline constexpr std::size_t kOperatorFileLimit = 1024 * 1024;

// An open descriptor (blocking, close-on-exec) of the regular file at `path`,
// at most `max_bytes` long; the caller closes it. Errors: the operating
// system's text for a failed open, "not a regular file", or "larger than {}
// bytes".
corvane::Result<int> open_operator_file(const std::string& path, std::size_t max_bytes = kOperatorFileLimit);

// The whole content of such a file.
corvane::Result<std::string> read_operator_file(const std::string& path, std::size_t max_bytes = kOperatorFileLimit);

}  // namespace kvo_corvane
