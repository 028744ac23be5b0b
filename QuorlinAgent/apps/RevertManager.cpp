/*
 * Reverts one application to an older release and keeps one phase per application for the UI.
 * revert runs its checks on the calling thread: a busy phase, a running non-agent copy and a
 * missing download address. It then writes a downloading phase and runs the installer on a pool
 * task. Progress and the outcome are posted back to the main thread, where updatePhase stores the
 * phase and notifies kPhase observers. On success the replaced build is recorded as skipped, and
 * only the agent is relaunched into its new bundle.
 */
#include "QuorlinAgent/apps/RevertManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include "QuorlinAgent/apps/AgentRelauncher.h"
#include "QuorlinAgent/apps/AppLinks.h"
#include "QuorlinAgent/apps/AppsTexts.h"
#include "QuorlinAgent/apps/InstalledApps.h"
#include "QuorlinAgent/apps/SelfUpdater.h"
#include "QuorlinAgent/platform/Config.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "QuorlinAgent/platform/Random.h"
#include "QuorlinAgent/platform/Tasks.h"

namespace quorlin::apps {

namespace fs = std::filesystem;

bool isBundleRunning(std::string_view identifier) {
  std::error_code error;
  auto uid = ::getuid();
  // Iterating with error codes means an unreadable /proc or a failing step ends the scan quietly,
  // and the answer is then false.
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    auto name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat info {};
    // The /proc/<pid> directory belongs to the process's user, so only this user's processes pass.
    // A process that ended since the listing fails stat and is skipped.
    if (::stat(it->path().c_str(), &info) != 0 || info.st_uid != uid) continue;
    std::error_code linkError;
    auto executable = fs::read_symlink(it->path() / "exe", linkError);
    if (linkError) continue;
    // A replaced executable reads as "<path> (deleted)"; it still lies in its bundle.
    auto text = executable.string();
    // Strips the 10 characters of " (deleted)", e.g. "/opt/Foo.app/bin/foo (deleted)" becomes
    // "/opt/Foo.app/bin/foo".
    if (text.ends_with(" (deleted)")) text.resize(text.size() - 10);
    // Walks up to the nearest folder ending in .app, e.g. past /opt/Foo.app/bin to /opt/Foo.app.
    // The break compares only that innermost bundle, match or not, and a path with no .app folder
    // stops at the root.
    for (auto folder = fs::path(text).parent_path(); !folder.empty() && folder != folder.root_path();
         folder = folder.parent_path()) {
      if (folder.extension() != ".app") continue;
      auto info = readBundleInfo(folder);
      if (info && info->identifier == identifier) return true;
      break;
    }
  }
  return false;
}

std::shared_ptr<RevertManager> RevertManager::make(std::shared_ptr<UpdateHub> hub) {
  Dependencies dependencies;
  dependencies.hub = std::move(hub);
  dependencies.defaults = platform::Defaults::standard();
  dependencies.installer = std::make_shared<AppInstaller>(platform::Config::lumtaraBase());
  dependencies.isRunning = [](std::string_view identifier) { return isBundleRunning(identifier); };
  dependencies.bundleURL = [](UpdatableApp app) {
    return app == UpdatableApp::agent ? agentBundlePath() : AppLinks::installedAppURL(app);
  };
  dependencies.relaunchAgent = [](const fs::path& bundle) { AgentRelauncher::relaunch(bundle); };
  return make(std::move(dependencies));
}

std::shared_ptr<RevertManager> RevertManager::make(Dependencies dependencies) {
  // Built with new because the constructor is private. Ownership by a shared_ptr is required
  // because revert calls shared_from_this.
  return std::shared_ptr<RevertManager>(new RevertManager(std::move(dependencies)));
}

RevertManager::RevertManager(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}

platform::Subscription RevertManager::observe(const std::string& property, std::function<void()> handler) {
  return observers_->add(property, std::move(handler));
}

std::optional<std::string> RevertManager::label(UpdatableApp app) const {
  auto found = phase_.find(app);
  // An application never reverted has no entry and shows the idle phase's label.
  return (found == phase_.end() ? InstallPhase::idle() : found->second).label();
}

void RevertManager::updatePhase(UpdatableApp app, const InstallPhase& phase) {
  phase_[app] = phase;
  // Every change, progress included, is delivered under the one kPhase name; observers read
  // phase() to find which application moved.
  observers_->deliver(kPhase);
}

void RevertManager::recordSkip(UpdatableApp app, std::int64_t build) {
  if (dependencies_.hub) dependencies_.hub->skip(app, build);
  if (app != UpdatableApp::agent) return;
  try {
    // For the agent, the build also goes, as decimal text, to the key that SelfUpdater's periodic
    // checks compare with the feed's build.
    dependencies_.defaults->set(std::string(kSelfUpdateSkippedVersionKey), std::to_string(build));
  } catch (...) {
    // The hub holds the skip; the agent's own check may offer the build once more.
  }
}

void RevertManager::revert(UpdatableApp app, const AppcastItem& item, std::optional<std::int64_t> skipBuild) {
  // A request while this application's phase is busy returns without touching the phase.
  if (auto found = phase_.find(app); found != phase_.end() && found->second.isBusy()) return;
  // The agent is not checked: its running copy is replaced by relaunchAgent after the install.
  if (app != UpdatableApp::agent && dependencies_.isRunning(bundleIdentifier(app))) {
    return updatePhase(app, InstallPhase::failed(std::string(texts::kQuitFirstPrefix) + std::string(displayName(app)) +
                                                 std::string(texts::kQuitFirstSuffix)));
  }
  auto url = revertDownloadURL(app, item.shortVersion);
  if (!url)
    return updatePhase(app, InstallPhase::failed(std::string(texts::kNoDownloadLink) + item.shortVersion + "."));
  auto bundle = dependencies_.bundleURL(app);

  AppInstaller::Request request;
  request.app = app;
  request.url = *url;
  request.appName = bundle ? bundle->filename().string() : std::string(defaultBundleFileName(app));
  request.scratchName = platform::randomUUID();
  request.destination = bundle;
  // Written before the task is spawned, so observers see the revert at once and a later call finds
  // this phase in phase_.
  updatePhase(app, InstallPhase::downloading(0));

  std::weak_ptr<RevertManager> weak = weak_from_this();
  // The install keeps the manager alive until it ends, so its final phase is always written.
  auto self = shared_from_this();
  auto installer = dependencies_.installer;
  platform::TaskPool::shared().spawnDetached([self, weak, installer, request, app, skipBuild](std::stop_token) {
    auto progress = [weak, app](const InstallPhase& phase) {
      platform::MainExecutor::shared().post([weak, app, phase] {
        // Progress holds the manager weakly; only the final post holds it strongly, through self.
        if (auto manager = weak.lock()) manager->updatePhase(app, phase);
      });
    };
    std::optional<fs::path> installed;
    std::optional<std::string> failure;
    try {
      installed = installer->install(request, progress);
    } catch (...) {
      failure = platform::describe(std::current_exception());
    }
    platform::MainExecutor::shared().post([self, app, skipBuild, installed, failure] {
      // installed is set whenever failure is not, because install either returned or threw.
      if (failure) return self->updatePhase(app, InstallPhase::failed(*failure));
      if (skipBuild) self->recordSkip(app, *skipBuild);
      self->updatePhase(app, InstallPhase::done(installed->string()));
      if (app != UpdatableApp::agent) return;
      try {
        // If the relaunch throws, the done phase just written is replaced by a failed one carrying
        // the reason.
        self->dependencies_.relaunchAgent(*installed);
      } catch (...) {
        self->updatePhase(app, InstallPhase::failed(std::string(texts::kRelaunchFailedPrefix) +
                                                    platform::describe(std::current_exception()) +
                                                    std::string(texts::kRelaunchFailedSuffix)));
      }
    });
  });
}

}  // namespace quorlin::apps
