#pragma once

#include <atomic>
#include <string>
#include <thread>

// What a benchmark reads of its own process in /proc/self/status, written once.
namespace quorlin::bench {

// One value of /proc/self/status ("Threads", "VmRSS", "VmHWM") as its number (kibibytes for the
// memory values); 0 when the line is missing.
long processStatusValue(const std::string& key);

// Samples the process's thread count and resident memory every millisecond on a thread of its
// own, from construction until finish() (or destruction), keeping the peaks.
class PeakSampler {
 public:
  PeakSampler();
  ~PeakSampler() { finish(); }
  PeakSampler(const PeakSampler&) = delete;
  PeakSampler& operator=(const PeakSampler&) = delete;

  // Stops sampling; the peaks stay readable.
  void finish();
  long threads() const { return threads_; }
  double rssMiB() const { return static_cast<double>(rssKiB_) / 1024.0; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> threads_{0};
  std::atomic<long> rssKiB_{0};
  std::thread thread_;
};

}  // namespace quorlin::bench
