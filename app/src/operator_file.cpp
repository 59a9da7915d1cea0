#include "kvo_corvane/operator_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "corvane/runtime/platform.hpp"

namespace kvo_corvane {

corvane::Result<int> open_operator_file(const std::string& path, std::size_t max_bytes) {
  // Non-blocking, so that opening a named pipe without a writer returns at once.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return corvane::fail(corvane::platform::os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return corvane::fail(corvane::platform::os_error_text(error));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return corvane::fail("not a regular file");
  }
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return corvane::fail(fmt::format("larger than {} bytes", max_bytes));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

corvane::Result<std::string> read_operator_file(const std::string& path, std::size_t max_bytes) {
  auto fd = open_operator_file(path, max_bytes);
  if (!fd) return std::unexpected(std::move(fd.error()));
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(*fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(*fd);
      return corvane::fail(corvane::platform::os_error_text(error));
    }
    if (n == 0) break;
    // The file may have grown since it was measured.
    if (content.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(*fd);
      return corvane::fail(fmt::format("larger than {} bytes", max_bytes));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(*fd);
  return content;
}

}  // namespace kvo_corvane
