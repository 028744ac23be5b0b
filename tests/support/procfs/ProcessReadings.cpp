#include "support/procfs/ProcessReadings.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace quorlin::testing {
namespace {

std::optional<long> statusValue(const std::string& path, std::string_view key) {
  std::ifstream status(path);
  std::string line;
  while (std::getline(status, line)) {
    std::string_view rest(line);
    if (!rest.starts_with(key) || rest.substr(key.size(), 1) != ":") continue;
    rest.remove_prefix(key.size() + 1);
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    long value = 0;
    if (std::from_chars(rest.data(), rest.data() + rest.size(), value).ec != std::errc()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::chrono::milliseconds> processorTime(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name, in parentheses, may hold blanks and parentheses of its own: the fields that
  // follow start after the last ')', with the state (the third field); user and system time are
  // the 14th and 15th.
  auto nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(nameEnd + 1));
  std::string skipped;
  for (int field = 3; field < 14; ++field) fields >> skipped;
  unsigned long long user = 0;
  unsigned long long system = 0;
  if (!(fields >> user >> system)) return std::nullopt;
  auto ticksPerSecond = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>((user + system) * 1000 / ticksPerSecond));
}

std::optional<long> minorPageFaults(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // After the command name, as above: the minor faults are the 10th field.
  auto nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(nameEnd + 1));
  std::string skipped;
  for (int field = 3; field < 10; ++field) fields >> skipped;
  long faults = 0;
  if (!(fields >> faults)) return std::nullopt;
  return faults;
}

std::optional<long> processStatusValue(pid_t pid, std::string_view key) {
  return statusValue("/proc/" + std::to_string(pid) + "/status", key);
}

std::optional<long> processStatusValue(std::string_view key) { return statusValue("/proc/self/status", key); }

}  // namespace quorlin::testing
