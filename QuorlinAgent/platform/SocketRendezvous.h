#pragma once

// Where the agent's MCP socket is found: the one place that names it for both the agent and
// quorlin-mcp-launcher. The launcher includes this header without linking anything of the
// agent, so it stays header-only and uses nothing but the standard library and the
// environment (HOME and XDG_DATA_HOME, read at each call).

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::platform::SocketRendezvous {

// The application group whose container holds the socket, the database and the shared suite.
inline constexpr std::string_view kAppGroupID = "group.com.quorlin.shared";
// The folder under the data home that holds every application-group container.
inline constexpr std::string_view kContainersFolderName = "quorlin";
// The socket's name inside the container.
inline constexpr std::string_view kSocketFileName = "mcp.sock";

// The value of `name` when it is set to an absolute path; the XDG rules ignore relative values.
inline std::optional<std::filesystem::path> absoluteEnvironmentPath(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// $HOME, or "/" when it is unset or relative.
inline std::filesystem::path home() { return absoluteEnvironmentPath("HOME").value_or("/"); }

// $XDG_DATA_HOME, or ~/.local/share.
inline std::filesystem::path dataHome() {
  return absoluteEnvironmentPath("XDG_DATA_HOME").value_or(home() / ".local/share");
}

// <data home>/quorlin, the parent of every container.
inline std::filesystem::path containersFolder() { return dataHome() / std::string(kContainersFolderName); }

// <data home>/quorlin/<groupID>. Only the path: nothing is created or checked here.
inline std::filesystem::path appGroupContainerPath(std::string_view groupID = kAppGroupID) {
  return containersFolder() / std::string(groupID);
}

// The socket inside a container.
inline std::filesystem::path socketPathIn(const std::filesystem::path& container) {
  return container / std::string(kSocketFileName);
}

}  // namespace quorlin::platform::SocketRendezvous
