/*
 * Makes a private /tmp folder with mkdtemp, which fills in the X's of the pattern in place, and
 * removes it recursively on destruction.
 */
#include "support/TemporaryFolder.h"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace quorlin::testing {

TemporaryFolder::TemporaryFolder() {
  std::string pattern = "/tmp/qt-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  // The error_code overload keeps remove_all from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace quorlin::testing
