/*
 * Builds the agent's serving announcement. The three-argument form joins the given socket path,
 * HTTP endpoint and launcher into fixed text. The port-only form takes the socket path from the
 * app group container and the launcher path from the stdio section.
 */
#include "QuorlinAgent/app/ServingLine.h"

#include "QuorlinAgent/app/MCPTabSections.h"
#include "QuorlinAgent/platform/SocketRendezvous.h"

namespace quorlin::app {

std::string servingLine(const std::filesystem::path& socket, std::uint16_t port, const std::string& launcher) {
  return "QuorlinAgent: MCP on " + socket.string() + " and " + MCPHTTPSection::endpoint(port) +
         " while signed in with MCP access; connect a client by running " + launcher;
}

std::string servingLine(std::uint16_t port) {
  namespace Rendezvous = platform::SocketRendezvous;
  return servingLine(Rendezvous::socketPathIn(Rendezvous::appGroupContainerPath()), port,
                     MCPStdioSection::launcherPath());
}

}  // namespace quorlin::app
