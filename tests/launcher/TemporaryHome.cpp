/*
 * Creates a fresh directory under /tmp from a mkdtemp pattern, lays out the home and data folders
 * beneath it, and removes the whole tree when destroyed; the container helpers build an owner-only
 * folder pair under any data home.
 */
#include "launcher/TemporaryHome.h"

#include <stdlib.h>

#include <stdexcept>

namespace quorlin::launcher_test {

TemporaryHome::TemporaryHome() {
  char pattern[] = "/tmp/qlt-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, so `pattern` holds the created path afterwards.
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
  root_ = pattern;
  std::filesystem::create_directories(home());
  std::filesystem::create_directories(dataHome());
}

TemporaryHome::~TemporaryHome() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(root_, ignored);
}

std::filesystem::path TemporaryHome::containerIn(const std::filesystem::path& dataHome) {
  return dataHome / "quorlin" / "group.com.quorlin.shared";
}

void TemporaryHome::makeContainerIn(const std::filesystem::path& dataHome) {
  std::filesystem::create_directories(containerIn(dataHome));
  using std::filesystem::perms;
  // Set after creation, so both levels end up owner-only whatever the umask.
  std::filesystem::permissions(dataHome / "quorlin", perms::owner_all);
  std::filesystem::permissions(containerIn(dataHome), perms::owner_all);
}

std::vector<std::string> TemporaryHome::environment() const {
  return {"HOME=" + home().string(), "XDG_DATA_HOME=" + dataHome().string()};
}

}  // namespace quorlin::launcher_test
