#include "QuorlinAgent/app/ServingLine.h"

#include "QuorlinAgent/app/MCPTabSections.h"
#include "QuorlinAgent/platform/Config.h"
#include "QuorlinAgent/platform/SocketRendezvous.h"

namespace quorlin::app {

std::string servingLine(const std::filesystem::path& socket, std::uint16_t port, const std::string& launcher) {
  return "QuorlinAgent: MCP on " + socket.string() + " and " + MCPHTTPSection::endpoint(port) +
         " while signed in with MCP access; connect a client by running " + launcher;
}

std::string servingLine() {
  namespace Rendezvous = platform::SocketRendezvous;
  return servingLine(Rendezvous::socketPathIn(Rendezvous::appGroupContainerPath()), platform::Config::httpPort(),
                     MCPStdioSection::launcherPath());
}

}  // namespace quorlin::app
