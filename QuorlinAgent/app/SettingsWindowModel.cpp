/*
 * Maps each settings tab to its sidebar title and symbol name, and saves the sidebar selection by
 * writing the preferences record back with the chosen tab.
 */
#include "QuorlinAgent/app/SettingsWindowModel.h"

namespace quorlin::app {

std::string_view title(SettingsTab tab) {
  switch (tab) {
    case SettingsTab::account:
      return "Account";
    case SettingsTab::mcp:
      return "MCP";
    case SettingsTab::localAI:
      return "Local AI";
    case SettingsTab::recents:
      return "Recents";
    case SettingsTab::apps:
      return "Apps";
    case SettingsTab::rendering:
      return "Rendering";
    case SettingsTab::labs:
      return "Labs";
  }
  // Reached only when the tab holds a value outside its named enumerators, such as one cast from
  // an integer; the account tab's title then stands in.
  return "Account";
}

std::string_view symbolName(SettingsTab tab) {
  switch (tab) {
    case SettingsTab::account:
      return "person.crop.circle";
    case SettingsTab::mcp:
      return "bolt.horizontal.circle";
    case SettingsTab::localAI:
      return "cpu";
    case SettingsTab::recents:
      return "clock.arrow.circlepath";
    case SettingsTab::apps:
      return "square.stack.3d.up";
    case SettingsTab::rendering:
      return "film";
    case SettingsTab::labs:
      return "testtube.2";
  }
  return "person.crop.circle";
}

SettingsWindowModel::SettingsWindowModel(std::shared_ptr<AgentPreferences> preferences)
    : preferences_(std::move(preferences)) {}

void SettingsWindowModel::select(std::optional<SettingsTab> tab) {
  if (!tab) return;
  // Reads a whole copy of the record and changes only the tab, so writing it back keeps every
  // other preference at its current value.
  auto snapshot = preferences_->snapshot();
  snapshot.selectedTab = *tab;
  preferences_->update(snapshot);
}

}  // namespace quorlin::app
