#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quorlin::apps {

// Starting a new agent from an installed bundle and ending this one. The new agent gets this
// agent's arguments (less any URL hand-off) and "--replacing <pid>", and inherits the
// environment; it waits, bounded, until this agent has let go of its lock, socket and port.
namespace AgentRelauncher {

// The domain of a bundle that names no executable.
inline constexpr const char* kErrorDomain = "AgentRelauncher";

// The new agent's argument vector: the bundle's Contents/MacOS/<CFBundleExecutable>, `arguments`
// without "--open-url URL" and "--replacing PID" pairs, then "--replacing" and `pid`. Throws
// platform::Error when the bundle names no executable.
std::vector<std::string> relaunchArguments(const std::filesystem::path& bundle,
                                           const std::vector<std::string>& arguments, int pid);

// Starts the new agent and asks this process to stop in order (SIGTERM to itself). Throws
// platform::Error when the new agent cannot be started; this agent then keeps running.
void relaunch(const std::filesystem::path& bundle);

// This process's arguments after argv[0], from /proc/self/cmdline.
std::vector<std::string> currentArguments();

}  // namespace AgentRelauncher
}  // namespace quorlin::apps
