/*
 * Holds logged lines under one mutex, so a service may log from any thread while the test reads,
 * counts, takes or clears.
 */
#include "support/LogCapture.h"

#include <algorithm>
#include <utility>

namespace quorlin::testing {

platform::LogFunction LogCapture::function() {
  return [this](const std::string& line) {
    std::lock_guard guard(mutex_);
    lines_.push_back(line);
  };
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard guard(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::take() {
  std::lock_guard guard(mutex_);
  // The swap happens under the lock, so a line logged at the same moment lands either in this
  // result or in the next take.
  return std::exchange(lines_, {});
}

bool LogCapture::contains(const std::string& line) const { return count(line) > 0; }

std::size_t LogCapture::count(const std::string& line) const {
  std::lock_guard guard(mutex_);
  return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
}

void LogCapture::clear() {
  std::lock_guard guard(mutex_);
  lines_.clear();
}

}  // namespace quorlin::testing
