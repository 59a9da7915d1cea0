#pragma once

// A file in memory for readers that take a path: written once per input,
// read back through /proc/self/fd, never touching a disk.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace kvo_fuzz {

class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("kvo-fuzz", 0)) {
    if (fd_ < 0) std::abort();
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() { close(fd_); }

  // Replaces the content; returns the path to read it by.
  std::string write(std::string_view content) {
    if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) std::abort();
    while (!content.empty()) {
      const ssize_t n = ::write(fd_, content.data(), content.size());
      if (n <= 0) std::abort();
      content.remove_prefix(static_cast<std::size_t>(n));
    }
    return "/proc/self/fd/" + std::to_string(fd_);
  }

 private:
  int fd_;
};

}  // namespace kvo_fuzz
