#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quorlin::bench {

// The build folder this benchmark program runs from (its parent's parent).
std::filesystem::path buildFolder();

// What the built agent needs to run in a folder of its own: HOME, the XDG folders, TMPDIR and
// the log file under `root`, the file secret store, its HTTP port, a browser that opens nothing
// and the system's PATH. A caller adds what its measure needs (service bases, say).
std::vector<std::string> agentEnvironment(const std::filesystem::path& root, std::uint16_t httpPort);

// The build's QuorlinAgent (or the agent at `program`, another build of it) started with exactly
// `environment`, its standard output and error on /dev/null; its pid, or -1 when it could not be
// started.
pid_t spawnBuiltAgent(std::vector<std::string> environment, const std::filesystem::path& program = {});

}  // namespace quorlin::bench
