/*
 * Checks that servingLine joins the socket path, a loopback endpoint built from the port number
 * and the launcher path into one status sentence.
 */
#include <gtest/gtest.h>

#include "QuorlinAgent/app/ServingLine.h"

namespace {

TEST(ServingLineTest, NamesTheSocketTheEndpointAndTheLauncher) {
  EXPECT_EQ(quorlin::app::servingLine("/home/u/.local/share/quorlin/group.com.quorlin.shared/mcp.sock", 17801,
                                      "/home/u/.local/bin/quorlin-mcp-launcher"),
            "QuorlinAgent: MCP on /home/u/.local/share/quorlin/group.com.quorlin.shared/mcp.sock and "
            "http://127.0.0.1:17801/rpc while signed in with MCP access; connect a client by running "
            "/home/u/.local/bin/quorlin-mcp-launcher");
}

}  // namespace
