#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorlin::launcher {

// The agent's application-group container, found from the same rendezvous header as the agent
// finds it. Nothing when the folder is not there or is not a real folder of this user, which the
// agent would refuse as well. Creates nothing.
std::optional<std::filesystem::path> appGroupContainer();

// Whether anything is at `path`, following links as a connect() would.
bool fileExists(const std::string& path);

}  // namespace quorlin::launcher
