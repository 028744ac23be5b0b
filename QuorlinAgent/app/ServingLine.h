#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace quorlin::app {

// The one line the agent writes on standard error once its HTTP listener first serves (never when
// the database could not be opened), so that whoever started it from a terminal knows where MCP
// is served and how a client reaches it:
//   QuorlinAgent: MCP on <socket> and <endpoint> while signed in with MCP access; connect a
//   client by running <launcher>
std::string servingLine(const std::filesystem::path& socket, std::uint16_t port, const std::string& launcher);

// The line for this process: the container's socket, the HTTP port it was configured with and
// the launcher beside the executable.
std::string servingLine(std::uint16_t port);

}  // namespace quorlin::app
