#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "QuorlinAgent/app/AgentPreferences.h"
#include "QuorlinAgent/platform/Subscription.h"

namespace quorlin::app {

inline constexpr std::array<SettingsTab, 7> kAllSettingsTabs{
    SettingsTab::account, SettingsTab::mcp,       SettingsTab::localAI, SettingsTab::recents,
    SettingsTab::apps,    SettingsTab::rendering, SettingsTab::labs};

// "Account", "MCP", "Local AI", "Recents", "Apps", "Rendering", "Labs".
std::string_view title(SettingsTab tab);
// The symbol name of the tab's sidebar row; the UI maps it to a theme icon.
std::string_view symbolName(SettingsTab tab);

// The settings window's sidebar selection, kept in the preferences record so the window opens on
// the tab chosen last, also after a restart. Main thread only.
class SettingsWindowModel {
 public:
  static constexpr int kMinimumWidth = 720;
  static constexpr int kMinimumHeight = 480;
  static constexpr int kSidebarMinimumWidth = 160;
  static constexpr int kSidebarIdealWidth = 180;
  static constexpr int kSidebarMaximumWidth = 220;

  explicit SettingsWindowModel(std::shared_ptr<AgentPreferences> preferences);

  SettingsTab selectedTab() const { return preferences_->snapshot().selectedTab; }
  // Stores the whole record with the new tab; nothing (no selection) leaves the stored tab as it is.
  // Throws the preferences' write error; the stored tab then stays selected.
  void select(std::optional<SettingsTab> tab);

  // Runs after each change of the preferences record, whoever made it.
  [[nodiscard]] platform::Subscription observe(std::function<void()> handler) {
    return preferences_->observe(std::move(handler));
  }
  const std::shared_ptr<AgentPreferences>& preferences() const { return preferences_; }

 private:
  std::shared_ptr<AgentPreferences> preferences_;
};

}  // namespace quorlin::app
