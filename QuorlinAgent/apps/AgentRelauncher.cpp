/*
 * Replaces the running agent with one from an installed bundle. It rebuilds the argument vector
 * from this process's command line, starts the new agent detached, then signals itself to stop in
 * order.
 */
#include "QuorlinAgent/apps/AgentRelauncher.h"

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>

#include "QuorlinAgent/apps/InstalledApps.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Process.h"

namespace quorlin::apps::AgentRelauncher {

std::vector<std::string> relaunchArguments(const std::filesystem::path& bundle,
                                           const std::vector<std::string>& arguments, int pid) {
  auto info = readBundleInfo(bundle);
  // A name containing a slash is refused, so the executable path cannot leave Contents/MacOS.
  if (!info || !info->executable || info->executable->empty() || info->executable->find('/') != std::string::npos)
    throw platform::Error(kErrorDomain, 1, "the bundle " + bundle.string() + " names no executable");
  std::vector<std::string> argv{(bundle / "Contents" / "MacOS" / *info->executable).string()};
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // Skips each flag together with its value; a flag in last place, with no value, is kept.
    // Example: [--open-url, x, -v] with pid 123 gives [<exe>, -v, --replacing, 123].
    if ((arguments[i] == "--open-url" || arguments[i] == "--replacing") && i + 1 < arguments.size()) {
      ++i;
      continue;
    }
    argv.push_back(arguments[i]);
  }
  argv.push_back("--replacing");
  argv.push_back(std::to_string(pid));
  return argv;
}

std::vector<std::string> currentArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // The arguments come separated by NUL bytes. An unreadable file reads as empty and so gives no
  // arguments.
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    arguments.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  // Drops argv[0]; the bundle's executable path takes its place in the new vector.
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return arguments;
}

void relaunch(const std::filesystem::path& bundle) {
  platform::spawnDetachedProcess(relaunchArguments(bundle, currentArguments(), static_cast<int>(::getpid())));
  // The termination handler stops the services in order, releasing the lock, socket and port
  // the new agent waits for.
  ::kill(::getpid(), SIGTERM);
}

}  // namespace quorlin::apps::AgentRelauncher
