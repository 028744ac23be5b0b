#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "QuorlinAgent/mcp/ToolDefinition.h"
#include "QuorlinAgent/mcp/UnixSocketTransport.h"

// The agent side of the transport benchmarks, written once.
namespace quorlin::bench {

// A folder of this run, "<temporary directory>/<prefix>-<pid>", made on first use.
std::filesystem::path benchFolder(const std::string& prefix);

// The real MCP server and Unix-socket transport over `module`, listening at `socket`, with every
// request allowed for one user: what the transport and server cost, without the account's checks.
std::shared_ptr<mcp::UnixSocketTransport> startOpenSocketServer(const std::shared_ptr<mcp::ToolModule>& module,
                                                                const std::filesystem::path& socket);

}  // namespace quorlin::bench
