/*
 * Makes a private /tmp folder from a mkdtemp pattern when constructed, and deletes it with all its
 * contents when destroyed.
 */
#include "support/ScratchFolder.h"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace quorlin::testing {

ScratchFolder::ScratchFolder() {
  std::string pattern = "/tmp/qac-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace quorlin::testing
