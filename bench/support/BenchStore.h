#pragma once

#include <filesystem>
#include <string>

#include "QuorlinAgent/store/AgentStore.h"

namespace quorlin::bench {

// The agent's store, with the agent's migrations, in a fresh temporary folder
// "<temporary directory>/<prefix>-XXXXXX" that goes with it.
class BenchStore {
 public:
  explicit BenchStore(const std::string& prefix);
  ~BenchStore();
  BenchStore(const BenchStore&) = delete;
  BenchStore& operator=(const BenchStore&) = delete;

  const store::AgentStore& store() const { return store_; }

 private:
  std::filesystem::path folder_;
  store::AgentStore store_;
};

}  // namespace quorlin::bench
