#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quorlin::launcher_test {

// A HOME and XDG_DATA_HOME of the test's own, removed afterwards. Kept under /tmp with a short
// name so that the socket path fits a Unix socket address.
class TemporaryHome {
 public:
  TemporaryHome();
  ~TemporaryHome();
  TemporaryHome(const TemporaryHome&) = delete;
  TemporaryHome& operator=(const TemporaryHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path dataHome() const { return root_ / "data"; }
  static std::filesystem::path containerIn(const std::filesystem::path& dataHome);
  std::filesystem::path container() const { return containerIn(dataHome()); }
  std::string socketPath() const { return (container() / "mcp.sock").string(); }

  // Creates the container under `dataHome` as the agent does: private folders of this user.
  static void makeContainerIn(const std::filesystem::path& dataHome);
  void makeContainer() const { makeContainerIn(dataHome()); }

  // HOME and XDG_DATA_HOME pointing here.
  std::vector<std::string> environment() const;

 private:
  std::filesystem::path root_;
};

}  // namespace quorlin::launcher_test
