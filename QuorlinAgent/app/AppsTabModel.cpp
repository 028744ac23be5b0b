/*
 * Builds the Apps tab's rows by matching each registry namespace against the tool names by prefix
 * and against the status snapshot's last-seen map. It also turns namespaces, counts and optional
 * dates into the texts the tab shows.
 */
#include "QuorlinAgent/app/AppsTabModel.h"

#include "QuorlinAgent/platform/RelativeDateTime.h"

namespace quorlin::app::AppsTabModel {

std::vector<Row> rows(const mcp::ToolRegistry& registry, const mcp::MCPStatusSnapshot& status) {
  auto tools = registry.allTools();
  std::vector<Row> result;
  for (const auto& ns : registry.namespaces()) {
    Row row{ns, 0, std::nullopt};
    std::string prefix = ns + "_";
    for (const auto& tool : tools) {
      // rfind(prefix, 0) == 0 is a starts-with test: for "lumtara" the prefix is "lumtara_", so
      // "lumtara_open" counts and "lumtaraopen" does not.
      if (tool.name.rfind(prefix, 0) == 0) ++row.toolCount;
    }
    auto seen = status.namespaceLastSeen.find(ns);
    // A namespace missing from the map keeps lastSeen empty, which lastUseText shows as kNever.
    if (seen != status.namespaceLastSeen.end()) row.lastSeen = seen->second;
    result.push_back(std::move(row));
  }
  return result;
}

std::string title(const std::string& ns) {
  if (ns == "lumtara") return "Lumtara";
  if (ns == "gravellion") return "Gravellion";
  if (ns == "quorlin") return "Quorlin";
  return ns;
}

std::string autoUpdateCaption(bool automaticallyDownloads, bool canUpdateItself) {
  if (!canUpdateItself) return kCannotUpdateCaption;
  return automaticallyDownloads ? kAutoUpdateCaption : kAutoUpdateOffCaption;
}

// Only exactly 1 takes the singular: 0 gives "0 tools" and 1 gives "1 tool".
std::string countText(std::int64_t count) { return std::to_string(count) + (count == 1 ? " tool" : " tools"); }

std::string lastUseText(const std::optional<platform::Date>& lastSeen, platform::Date now) {
  if (!lastSeen) return kNever;
  return platform::relativeDateTimePhrase(*lastSeen, now);
}

}  // namespace quorlin::app::AppsTabModel
