#pragma once

// The texts of the "quorlin" tools that MCP clients and the models behind them read, word for
// word: each tool's description.
namespace quorlin::recents::RecentsTexts {

inline constexpr char getUserDescription[] =
    "Return the signed-in user's profile (sub, name, email, tier, mcp_access).";
inline constexpr char getRecentDescription[] = "Return the user's MRU across both apps.";
inline constexpr char getContextDescription[] =
    "Return 'what is the user working on right now' \u2014 top recent per app + the active scene/sheet pointer if "
    "present.";

}  // namespace quorlin::recents::RecentsTexts
