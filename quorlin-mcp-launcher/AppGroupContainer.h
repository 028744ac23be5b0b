#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::launcher {

inline constexpr std::string_view kAppGroupID = "group.com.quorlin.shared";
inline constexpr std::string_view kSocketFileName = "mcp.sock";

// The agent's application-group container, <data home>/quorlin/<group>/, found the way the agent
// finds it: from XDG_DATA_HOME, else HOME/.local/share. Nothing when the folder is not there or
// is not a real folder of this user, which the agent would refuse as well. Creates nothing.
std::optional<std::filesystem::path> appGroupContainer(std::string_view groupID);

// Whether anything is at `path`, following links as a connect() would.
bool fileExists(const std::string& path);

}  // namespace quorlin::launcher
