#include "support/ProcessStatus.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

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

double processorSeconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The name, in parentheses, may hold spaces: the fields are counted after it. utime and stime
  // are the 14th and 15th.
  auto nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos) return 0;
  std::istringstream fields(stat.substr(nameEnd + 2));
  std::string field;
  for (int i = 3; i < 14 && fields >> field; ++i) {
  }
  double user = 0, system = 0;
  if (!(fields >> user >> system)) return 0;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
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
