/*
 * Picks the page builder for a settings tab and gathers that tab's inputs from the sources. Most
 * inputs are fetched by calling a source, and only the chosen tab's sources are called.
 */
#include "QuorlinAgent/ui/SettingsPages.h"

namespace quorlin::ui {

QWidget* makeSettingsPage(app::SettingsTab tab, const SettingsPageSources& sources) {
  switch (tab) {
    case app::SettingsTab::account:
      return makeAccountPage(sources.account());
    case app::SettingsTab::mcp:
      // The MCP page takes its model as given and calls only the gate's source.
      return makeMCPPage(sources.mcp, sources.gate(), sources.httpPort, sources.launcherPath, sources.context,
                         sources.accessChanges);
    case app::SettingsTab::localAI:
      return makeLocalAIPage(sources.localAI(), sources.preferences);
    case app::SettingsTab::recents:
      return makeRecentsPage(sources.recents(), sources.context, sources.accessChanges);
    case app::SettingsTab::apps: {
      AppsPageInputs inputs = sources.apps();
      // The apps inputs fall back to the shared access-change source when they bring none of their
      // own.
      if (!inputs.accessChanges) inputs.accessChanges = sources.accessChanges;
      return makeAppsPage(std::move(inputs), sources.context);
    }
    case app::SettingsTab::rendering:
      return makeRenderingPage(sources.rendering());
    case app::SettingsTab::labs:
      return makeLabsPage(sources.labs());
  }
  // Only a value outside the enumeration gets here; the window still needs a widget to hold.
  return new QWidget;
}

}  // namespace quorlin::ui
