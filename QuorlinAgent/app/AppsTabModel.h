#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/mcp/MCPStatusRecorder.h"
#include "QuorlinAgent/mcp/ToolRegistry.h"
#include "QuorlinAgent/platform/Clock.h"

namespace quorlin::app {

// The Apps settings page apart from drawing: the MCP tool modules in use with their tool counts
// and last use, and the texts of the automatic-update switch. The rows are computed afresh at
// each drawing from the running server's registry and the MCP tab model's status.
namespace AppsTabModel {

inline constexpr const char* kTitle = "Apps";
inline constexpr const char* kConnectedHeader = "Connected apps";
inline constexpr const char* kUpdatesHeader = "Agent updates";
inline constexpr const char* kAutoUpdateSwitch = "Install agent updates automatically";
inline constexpr const char* kAutoUpdateCaption =
    "On by default (you accepted this on first launch). Off: the agent only updates when you click Install. "
    "Applies to the menu-bar agent only; Lumtara and Gravellion always ask in-app.";
inline constexpr const char* kAutoUpdateOffCaption =
    "Off: the agent asks before each update and installs it when you click Install. Applies to the menu-bar agent "
    "only; Lumtara and Gravellion always ask in-app.";
inline constexpr const char* kCannotUpdateCaption =
    "This copy of the agent does not update itself: only an installed release that names an update feed does.";
inline constexpr const char* kNever = "never";

// The caption under the automatic-update switch, after what is stored: the switch's own text
// while it is on, what Off means while it is off, and why there is nothing to switch where the
// agent cannot update itself (a build tree).
std::string autoUpdateCaption(bool automaticallyDownloads, bool canUpdateItself);

struct Row {
  std::string ns;
  std::int64_t toolCount = 0;
  std::optional<platform::Date> lastSeen;
  bool operator==(const Row&) const = default;
};

// One row per namespace in ascending order; a tool counts for a namespace when its name begins
// with the namespace and "_".
std::vector<Row> rows(const mcp::ToolRegistry& registry, const mcp::MCPStatusSnapshot& status);
// "Lumtara", "Gravellion", "Quorlin" for their namespaces; any other as it stands.
std::string title(const std::string& ns);
// "1 tool", "0 tools", "18 tools".
std::string countText(std::int64_t count);
// "never", or the abbreviated relative phrase of the last use seen from `now`.
std::string lastUseText(const std::optional<platform::Date>& lastSeen, platform::Date now);

}  // namespace AppsTabModel
}  // namespace quorlin::app
