#pragma once

#include <filesystem>

namespace quorlin::testing {

// A folder of the test's own, removed with everything in it afterwards. It sits under /tmp with a
// short name, so that a socket path inside it fits a Unix socket address.
class TemporaryFolder {
 public:
  // Throws std::runtime_error when no folder can be made.
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace quorlin::testing
