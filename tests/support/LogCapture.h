#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "QuorlinAgent/platform/Log.h"

namespace quorlin::testing {

// The lines a service logged through the log function it was given, from any thread. The
// capture must outlive every holder of function().
class LogCapture {
 public:
  platform::LogFunction function();
  std::vector<std::string> lines() const;
  // The lines so far, leaving none behind.
  std::vector<std::string> take();
  bool contains(const std::string& line) const;
  std::size_t count(const std::string& line) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace quorlin::testing
