#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <thread>

// What a benchmark samples of its own process, or of the agent it started, in megabytes and as
// peaks while it loads them, read with support/procfs/ProcessReadings.h, which the tests use too.
namespace quorlin::bench {

// The resident set of a process, in MiB; 0 once it is gone.
double residentMiB(pid_t pid);
// Its anonymous resident memory (the heaps and stacks, without mapped files), in MiB; 0 once it is gone.
double anonymousMiB(pid_t pid);
// The processor time (user and system) a process has used so far, in seconds; 0 once it is gone.
double processorSeconds(pid_t pid);
// The page faults a process has taken so far without reading the disk; 0 once it is gone.
double minorPageFaults(pid_t pid);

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

// Samples another process's resident memory every `every` on a thread of its own, from
// construction until destruction, keeping the peak: what a benchmark reads of the agent it
// started while its clients load it. `field` names the value of /proc/<pid>/status sampled: the
// whole resident set, or a part of it ("RssAnon", the heap and stacks without mapped files).
class ResidentPeak {
 public:
  ResidentPeak(pid_t pid, std::chrono::milliseconds every, const char* field = "VmRSS");
  ~ResidentPeak();
  ResidentPeak(const ResidentPeak&) = delete;
  ResidentPeak& operator=(const ResidentPeak&) = delete;

  double peakMiB() const { return static_cast<double>(peakKiB_) / 1024.0; }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peakKiB_{0};
  std::thread thread_;
};

}  // namespace quorlin::bench
