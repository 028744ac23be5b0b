#pragma once

#include <string_view>

namespace quorlin::mcp {

// What the transports tell a client whose request a stopping MCP service does not answer in full:
// the service stops at every change of the signed-in account's access (a sign-in, a sign-out, a
// refresh of its token) and when the agent quits, and comes back at once unless access ended.
namespace TransportTexts {

// A request read after the stop began: nothing of it ran.
inline constexpr std::string_view notRunWhileStopping =
    "The MCP service is restarting or stopping and did not run this request. Send it again.";
// A request still running when the stop's wait ran out, whose writes were ended before any was
// stored.
inline constexpr std::string_view cutBeforeStoring =
    "The MCP service stopped before this request finished, and nothing it changed was stored. Send it again.";
// The same, after a change of it was stored.
inline constexpr std::string_view cutAfterStoring =
    "The MCP service stopped before this request finished, after a change it made was stored. "
    "Check what was stored before sending it again.";

}  // namespace TransportTexts
}  // namespace quorlin::mcp
