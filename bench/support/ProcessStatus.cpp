#include "support/ProcessStatus.h"

#include <algorithm>
#include <chrono>
#include <fstream>

namespace quorlin::bench {

long processStatusValue(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return 0;
}

PeakSampler::PeakSampler()
    : thread_([this] {
        while (!stop_.load()) {
          threads_ = std::max(threads_.load(), processStatusValue("Threads"));
          rssKiB_ = std::max(rssKiB_.load(), processStatusValue("VmRSS"));
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }) {}

void PeakSampler::finish() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace quorlin::bench
