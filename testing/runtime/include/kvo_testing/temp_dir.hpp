#pragma once

#include <filesystem>
#include <string_view>

namespace kvo_testing {

// A fresh folder <temp>/<prefix>-XXXXXX (mkdtemp), removed with everything
// in it when the TempDir goes, unless keep() was called.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kvo-test");  // throws std::runtime_error
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

  // Leaves the folder on disk (to look at it after a run).
  void keep() { keep_ = true; }

 private:
  void remove();

  std::filesystem::path path_;
  bool keep_ = false;
};

}  // namespace kvo_testing
