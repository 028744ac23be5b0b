#include <atomic>

#include "QuorlinAgent/account/AuthAccountEpoch.h"
#include "QuorlinAgent/app/LocalAILifecycle.h"
#include "QuorlinAgent/app/MCPLifecycle.h"
#include "QuorlinAgent/app/MCPTabSections.h"
#include "QuorlinAgent/apps/UpdaterController.h"
#include "QuorlinAgent/platform/Config.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "QuorlinAgent/platform/NotificationCenter.h"
#include "QuorlinAgent/ui/SettingsPages.h"

namespace quorlin::ui {
namespace {

// Sign-in changes (announced on whichever thread made them, another program's included) and the
// MCP surface's bring-ups and take-downs, delivered on the main thread. A delivery queued before
// the subscription ended is dropped, so a closed page is never drawn.
platform::Subscription observeAccessChanges(std::function<void()> handler) {
  auto alive = std::make_shared<std::atomic<bool>>(true);
  auto shared = std::make_shared<std::function<void()>>(std::move(handler));
  auto signIns = platform::NotificationCenter::shared().observe(account::kAuthChangedNotification, [alive, shared] {
    platform::MainExecutor::shared().post([alive, shared] {
      if (*alive) (*shared)();
    });
  });
  auto surface = app::MCPLifecycle::shared().observeSurface([alive, shared] {
    if (*alive) (*shared)();
  });
  auto both = std::make_shared<std::pair<platform::Subscription, platform::Subscription>>(std::move(signIns),
                                                                                          std::move(surface));
  return platform::Subscription([alive, both] {
    *alive = false;
    both->first.reset();
    both->second.reset();
  });
}

}  // namespace

SettingsPageSources agentSettingsPageSources(const app::SettingsStateHolder& state, PageContext context) {
  SettingsPageSources sources;
  sources.context = std::move(context);
  sources.preferences = state.preferences();
  sources.mcp = state.mcpViewModel();
  sources.account = [] { return account::AccountTabModel::make(account::AccountTabModel::productionEnvironment()); };
  sources.gate = [] { return account::AccessGate(account::AccessGate::sharedAppGroupDefaults()); };
  sources.httpPort = platform::Config::httpPort();
  sources.launcherPath = app::MCPStdioSection::launcherPath();
  // One Local AI model for the process: it keeps its snapshot while the tab is not shown.
  sources.localAI = [preferences = state.preferences(),
                     model = std::make_shared<std::shared_ptr<app::LocalAITabViewModel>>()] {
    if (!*model) *model = app::LocalAITabViewModel::make(preferences, app::LocalAILifecycle::shared().tabProviders());
    return *model;
  };
  sources.recents = [preferences = state.preferences()] {
    return std::make_shared<app::RecentsTabModel>(preferences, app::RecentsTabModel::productionEnvironment());
  };
  // The revert section's model and its revert manager outlive the page, so a revert under way
  // keeps its status line.
  sources.apps = [mcp = state.mcpViewModel(), revert = std::make_shared<std::shared_ptr<apps::RevertSectionModel>>()] {
    if (!*revert) *revert = apps::RevertSectionModel::make();
    AppsPageInputs inputs;
    inputs.mcp = mcp;
    inputs.registry = [] { return app::MCPLifecycle::shared().registrySnapshot(); };
    inputs.readAutomatic = [] {
      auto updater = apps::UpdaterController::shared()->updater();
      return updater && updater->automaticallyDownloads();
    };
    inputs.writeAutomatic = [](bool on) {
      if (auto updater = apps::UpdaterController::shared()->updater()) updater->setAutomaticallyDownloads(on);
    };
    inputs.revert = *revert;
    return inputs;
  };
  sources.rendering = [preferences = state.preferences()] {
    return std::make_shared<app::RenderingTabModel>(
        preferences, render::RenderCache(render::RenderCache::defaultDirectory(), render::RenderCache::defaultMaxBytes,
                                         [] { return true; }));
  };
  sources.labs = [] {
    return std::make_shared<app::LabsTabModel>(account::AccessGate::sharedAppGroupDefaults(),
                                               app::LabsTabModel::shippedExperiments());
  };
  sources.accessChanges = observeAccessChanges;
  return sources;
}

}  // namespace quorlin::ui
