/*
 * Gives each BenchStore a unique folder from mkdtemp, opens the agent's store there with the
 * agent's migrations, and deletes the folder when the BenchStore goes.
 */
#include "support/BenchStore.h"

#include <stdlib.h>

#include <stdexcept>

#include "QuorlinAgent/app/AgentMigrations.h"

namespace quorlin::bench {

namespace {

std::filesystem::path freshFolder(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the XXXXXX in place and creates the folder, so the returned pattern is the
  // folder's name.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace

BenchStore::BenchStore(const std::string& prefix)
    : folder_(freshFolder(prefix)), store_(folder_, app::agentMigrations()) {}

BenchStore::~BenchStore() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(folder_, ignored);
}

}  // namespace quorlin::bench
