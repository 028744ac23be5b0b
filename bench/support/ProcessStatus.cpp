#include "support/ProcessStatus.h"

#include <algorithm>
#include <chrono>
#include <fstream>

namespace quorlin::bench {

namespace {

long statusValue(const std::string& file, const std::string& key) {
  std::ifstream status(file);
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return 0;
}

}  // namespace

long processStatusValue(const std::string& key) { return statusValue("/proc/self/status", key); }

long processStatusValue(pid_t pid, const std::string& key) {
  return statusValue("/proc/" + std::to_string(pid) + "/status", key);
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

ResidentPeak::ResidentPeak(pid_t pid, std::chrono::milliseconds every)
    : pid_(pid), thread_([this, every] {
        while (!stop_.load()) {
          peakKiB_ = std::max(peakKiB_.load(), processStatusValue(pid_, "VmRSS"));
          std::this_thread::sleep_for(every);
        }
      }) {}

ResidentPeak::~ResidentPeak() {
  stop_ = true;
  thread_.join();
}

}  // namespace quorlin::bench
