/*
 * Collects what the settings pages need from the desktop services: values read once now, and
 * factories that each page calls for its model. Most factories make a fresh model on every call.
 * The Local AI and revert section factories instead keep their model in a shared slot the lambda
 * captures, made on the first call and returned on every later one, including from copies of the
 * factory.
 */
#include "QuorlinAgent/app/MCPTabSections.h"
#include "QuorlinAgent/ui/SettingsPages.h"

namespace quorlin::ui {

SettingsPageSources agentSettingsPageSources(const app::DesktopServices& services, PageContext context) {
  // settingsState is dereferenced without a check, so it must be set before this runs.
  const auto& state = *services.settingsState;
  SettingsPageSources sources;
  sources.context = std::move(context);
  sources.preferences = state.preferences();
  sources.mcp = state.mcpViewModel();
  sources.account = [environment = services.accountTab] { return account::AccountTabModel::make(environment); };
  sources.gate = [defaults = services.appGroupDefaults] { return account::AccessGate(defaults); };
  sources.httpPort = services.httpPort;
  sources.launcherPath = app::MCPStdioSection::launcherPath();
  // One Local AI model for the process: it keeps its snapshot while the tab is not shown.
  sources.localAI = [preferences = state.preferences(), providers = services.localAITabProviders,
                     model = std::make_shared<std::shared_ptr<app::LocalAITabViewModel>>()] {
    // providers() is called only on this first make; later calls reuse the model and ignore any
    // new providers.
    if (!*model) *model = app::LocalAITabViewModel::make(preferences, providers());
    return *model;
  };
  sources.recents = [preferences = state.preferences(), environment = services.recentsTab] {
    return std::make_shared<app::RecentsTabModel>(preferences, environment);
  };
  // The revert section's model and its revert manager outlive the page, so a revert under way
  // keeps its status line.
  sources.apps = [mcp = state.mcpViewModel(), registry = services.toolRegistry, controller = services.updaterController,
                  makeRevert = services.makeRevertSection,
                  revert = std::make_shared<std::shared_ptr<apps::RevertSectionModel>>()] {
    if (!*revert) *revert = makeRevert();
    AppsPageInputs inputs;
    inputs.mcp = mcp;
    inputs.registry = registry;
    // Reads as off when the controller has no updater; the writer below then does nothing.
    inputs.readAutomatic = [controller] {
      auto updater = controller->updater();
      return updater && updater->automaticallyDownloads();
    };
    inputs.writeAutomatic = [controller](bool on) {
      if (auto updater = controller->updater()) updater->setAutomaticallyDownloads(on);
    };
    inputs.canUpdateItself = [controller] { return controller->canUpdateItself(); };
    inputs.revert = *revert;
    return inputs;
  };
  // cache() is asked anew for each page built, unlike the Local AI model.
  sources.rendering = [preferences = state.preferences(), cache = services.renderCache] {
    return std::make_shared<app::RenderingTabModel>(preferences, cache());
  };
  sources.labs = [defaults = services.appGroupDefaults] {
    return std::make_shared<app::LabsTabModel>(defaults, app::LabsTabModel::shippedExperiments());
  };
  sources.accessChanges = services.accessChanges;
  return sources;
}

}  // namespace quorlin::ui
