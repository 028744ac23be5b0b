/*
 * Builds the process's shared objects in one pass: the Player status line, the launcher over it,
 * the update hub, the self-update controller, and the render host with its job queue. Each helper
 * fills a Dependencies record from the options and hands it to that type's make. The status is
 * built before the launcher because the launcher's environment takes it. The host is built before
 * the jobs for the same reason.
 */
#include "QuorlinAgent/app/ProcessInstances.h"

#include "QuorlinAgent/app/AgentRenderService.h"
#include "QuorlinAgent/apps/AgentRelauncher.h"
#include "QuorlinAgent/apps/InstalledApps.h"
#include "QuorlinAgent/apps/SelfUpdater.h"
#include "QuorlinAgent/apps/UpdateNotifier.h"
#include "QuorlinAgent/lumtara/PlayerLiveEnvironment.h"
#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/platform/Log.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "QuorlinAgent/platform/Tasks.h"

namespace quorlin::app {
namespace {

std::shared_ptr<apps::UpdateHub> makeUpdateHub(const ProcessInstances::Options& options) {
  apps::UpdateHub::Dependencies dependencies;
  dependencies.installed = [] { return apps::installedApps(); };
  // With no notification sink, notify is left unset.
  if (options.updateNotices)
    dependencies.notify = apps::UpdateNotifier::notifyFunction(options.updateNotices, platform::shellLogFunction());
  dependencies.defaults = options.standardDefaults;
  dependencies.log = platform::shellLogFunction();
  // The base is captured by value, so the feed function does not refer to options after make
  // returns.
  dependencies.feedURL = [base = options.updates.gravellionBase](apps::UpdatableApp app) {
    return apps::appcastURL(base, app);
  };
  return apps::UpdateHub::make(std::move(dependencies));
}

std::shared_ptr<apps::UpdaterController> makeUpdaterController(const ProcessInstances::Options& options) {
  apps::UpdaterController::Dependencies dependencies;
  dependencies.bundle = apps::agentBundlePath();
  // Bundle info is read only when the agent's bundle path is known.
  if (dependencies.bundle) dependencies.info = apps::readBundleInfo(*dependencies.bundle);
  dependencies.log = platform::shellLogFunction();
  auto bundle = dependencies.bundle;
  // A missing bundle, info or build number gives build 0; a missing short version gives an empty
  // string.
  auto build = dependencies.info && dependencies.info->build ? *dependencies.info->build : 0;
  auto version = dependencies.info ? dependencies.info->shortVersion.value_or("") : std::string();
  // Everything is captured by value because the updater is built later, once per feed URL, after
  // this function has returned.
  dependencies.makeUpdater = [bundle, build, version, updates = options.updates,
                              defaults = options.standardDefaults](const std::string& feedURL) {
    apps::SelfUpdater::Dependencies updater;
    // A missing bundle becomes an empty path.
    updater.bundle = bundle.value_or(std::filesystem::path());
    updater.feedURL = feedURL;
    updater.currentBuild = build;
    updater.currentVersion = version;
    updater.defaults = defaults;
    updater.installer = std::make_shared<apps::AppInstaller>(updates);
    updater.relaunch = [](const std::filesystem::path& installed) { apps::AgentRelauncher::relaunch(installed); };
    updater.log = platform::shellLogFunction();
    return apps::SelfUpdater::make(std::move(updater));
  };
  // The delay is spent on a pool thread so the main thread is not held; the job itself is posted
  // back to the main thread.
  dependencies.after = [](std::chrono::milliseconds delay, std::function<void()> job) {
    platform::TaskPool::shared().spawnDetached([delay, job = std::move(job)](std::stop_token stop) {
      platform::sleepFor(delay, stop);
      platform::MainExecutor::shared().post(job);
    });
  };
  return apps::UpdaterController::make(std::move(dependencies));
}

}  // namespace

ProcessInstances ProcessInstances::make(const Options& options) {
  ProcessInstances instances;
  instances.playerLaunchStatus = std::make_shared<lumtara::PlayerLaunchStatus>();
  instances.playerLauncher = std::make_shared<lumtara::PlayerLauncher>(lumtara::livePlayerEnvironment(
      lumtara::PlayerLiveOptions::system(options.playerPort), instances.playerLaunchStatus, options.playerNotices));
  instances.updateHub = makeUpdateHub(options);
  instances.updaterController = makeUpdaterController(options);
  // The host comes before the jobs because the job queue is built over it.
  instances.renderHost = AgentRenderService::makeHost(options.standardDefaults, options.chromium);
  instances.renderJobs = AgentRenderService::makeJobs(instances.renderHost, options.standardDefaults);
  return instances;
}

}  // namespace quorlin::app
