// Files a test writes go into a directory of the test process's own under the test temp directory
// (TEST_TMPDIR, or /tmp), which is removed with everything in it when the process ends, whether its
// tests passed or failed. Two test processes never share one, so fixed file names are safe.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace kalidor::test {

class ScratchDir {
 public:
  ScratchDir() {
    path_ = std::filesystem::path(::testing::TempDir()) / ("kalidor-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The process's scratch directory, made on first use.
inline const std::filesystem::path& scratchDir() {
  static ScratchDir dir;
  return dir.path();
}

// A path for a file called name in the scratch directory.
inline std::string scratchPath(const std::string& name) { return (scratchDir() / name).string(); }

}  // namespace kalidor::test
