/*
 * Reads memory, processor time and minor page faults of a process through procfs helpers and
 * converts KiB to MiB. Sampler threads keep the highest value seen until they are stopped.
 */
#include "support/ProcessStatus.h"

#include <algorithm>
#include <chrono>

#include "support/procfs/ProcessReadings.h"

namespace quorlin::bench {

using quorlin::testing::processStatusValue;

double residentMiB(pid_t pid) { return static_cast<double>(processStatusValue(pid, "VmRSS").value_or(0)) / 1024.0; }

double anonymousMiB(pid_t pid) { return static_cast<double>(processStatusValue(pid, "RssAnon").value_or(0)) / 1024.0; }

double processorSeconds(pid_t pid) {
  return std::chrono::duration<double>(quorlin::testing::processorTime(pid).value_or(std::chrono::milliseconds{0}))
      .count();
}

double minorPageFaults(pid_t pid) { return static_cast<double>(quorlin::testing::minorPageFaults(pid).value_or(0)); }

PeakSampler::PeakSampler()
    : thread_([this] {
        while (!stop_.load()) {
          // Only this thread writes threads_ and rssKiB_, so the separate load and store lose no
          // peak.
          threads_ = std::max(threads_.load(), processStatusValue("Threads").value_or(0));
          rssKiB_ = std::max(rssKiB_.load(), processStatusValue("VmRSS").value_or(0));
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }) {}

void PeakSampler::finish() {
  // joinable makes finish idempotent, so the destructor may call it again after an explicit
  // finish.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

ResidentPeak::ResidentPeak(pid_t pid, std::chrono::milliseconds every, const char* field)
    : pid_(pid), thread_([this, every, field] {
        while (!stop_.load()) {
          peakKiB_ = std::max(peakKiB_.load(), processStatusValue(pid_, field).value_or(0));
          std::this_thread::sleep_for(every);
        }
      }) {}

ResidentPeak::~ResidentPeak() {
  stop_ = true;
  thread_.join();
}

}  // namespace quorlin::bench
