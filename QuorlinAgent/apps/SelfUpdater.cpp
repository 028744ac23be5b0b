/*
 * Runs the agent's own update checks: it reads the feed, compares the latest build with the
 * running one, then installs and relaunches or offers the build to the presenter. checking_,
 * guarded by mutex_, lets one check run at a time. claimCheck takes it without waiting,
 * claimCheckWhenFree waits on checkEnded_, and runCheck always gives it back through endCheck.
 * start claims the first check itself and spawns a loop that checks, sleeps interval and repeats;
 * checkForUpdates adds user checks on tasks of their own. An offer made while no presenter is set
 * waits in unpresented_ until setPresenter.
 */
#include "QuorlinAgent/apps/SelfUpdater.h"

#include <utility>

#include "QuorlinAgent/apps/UpdateListRows.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Random.h"

namespace quorlin::apps {
namespace {

constexpr const char* kPrefix = "[QuorlinAgent.Updater] ";

std::string versionAndBuild(const AppcastItem& item) {
  // E.g. short version "2.1" and build 210 give "2.1 (210)".
  return item.shortVersion + " (" + std::to_string(item.build) + ")";
}

}  // namespace

std::shared_ptr<SelfUpdater> SelfUpdater::make(Dependencies dependencies) {
  return std::shared_ptr<SelfUpdater>(new SelfUpdater(std::move(dependencies)));
}

SelfUpdater::SelfUpdater(Dependencies dependencies)
    : dependencies_(std::move(dependencies)), presenter_(dependencies_.presenter) {}

SelfUpdater::~SelfUpdater() { loop_.cancel(); }

bool SelfUpdater::isStarted() const {
  std::lock_guard guard(mutex_);
  return started_;
}

bool SelfUpdater::canCheckForUpdates() const {
  std::lock_guard guard(mutex_);
  return started_ && !checking_;
}

bool SelfUpdater::automaticallyDownloads() const {
  return dependencies_.defaults->boolValue(std::string(kSelfUpdateAutomaticallyDownloadsKey));
}

void SelfUpdater::setAutomaticallyDownloads(bool on) {
  dependencies_.defaults->set(std::string(kSelfUpdateAutomaticallyDownloadsKey), on);
}

void SelfUpdater::start() {
  {
    std::lock_guard guard(mutex_);
    if (started_) return;
    started_ = true;
    // The first check is running from here, not from when its task gets to it: a check asked in
    // between would be taken for one that may start, and then find this one running.
    checking_ = true;
  }
  std::weak_ptr<SelfUpdater> weak = weak_from_this();
  auto sleep = dependencies_.sleep;
  auto interval = dependencies_.interval;
  // The task holds the updater weakly and locks it only around each check, so the updater can be
  // destroyed while the loop sleeps; the loop then ends at its next turn.
  loop_ = platform::TaskPool::shared().spawnDetached([weak, sleep, interval](std::stop_token stop) {
    for (bool first = true;; first = false) {
      {
        auto self = weak.lock();
        if (!self) return;
        if (stop.stop_requested()) {
          // start() already claimed the first check. If the loop stops before running it,
          // releasing the claim keeps canCheckForUpdates and waiting user checks from being stuck.
          if (first) self->endCheck();
          return;
        }
        // The first turn calls runCheck directly because its claim is already held. Later turns
        // use checkOnce, which drops the turn while a user check runs.
        if (first) self->runCheck(false);
        else self->checkOnce(false);
      }
      // The interval counts from the check's end. The sleep's result is not used; a stop is seen
      // at the top of the next turn.
      sleep(interval, stop);
    }
  });
}

void SelfUpdater::stop() { loop_.cancel(); }

void SelfUpdater::checkForUpdates(std::function<void()> finished) {
  // Claimed before the task runs, so that the check asked while canCheckForUpdates() said one may
  // start is the one that runs; one asked while another runs follows it rather than being lost.
  bool claimed = claimCheck();
  // The task keeps the updater alive until the check and finished have both run.
  auto self = shared_from_this();
  platform::TaskPool::shared().spawnDetached([self, claimed, finished = std::move(finished)](std::stop_token) {
    // An unclaimed request waits here, on its own task, for the running check to end.
    if (!claimed) self->claimCheckWhenFree();
    self->runCheck(true);
    if (finished) finished();
  });
}

bool SelfUpdater::claimCheck() {
  std::lock_guard guard(mutex_);
  if (checking_) return false;
  checking_ = true;
  return true;
}

void SelfUpdater::claimCheckWhenFree() {
  std::unique_lock lock(mutex_);
  // notify_all may wake several waiters, but the predicate is tested under the lock, so only the
  // first to run claims; the others wait again.
  checkEnded_.wait(lock, [this] { return !checking_; });
  checking_ = true;
}

void SelfUpdater::endCheck() {
  {
    std::lock_guard guard(mutex_);
    checking_ = false;
  }
  // Notified after unlocking, so woken waiters can take the mutex at once.
  checkEnded_.notify_all();
}

void SelfUpdater::checkOnce(bool userInitiated) {
  // A turn that finds a check running is dropped, not queued.
  if (claimCheck()) runCheck(userInitiated);
}

void SelfUpdater::runCheck(bool userInitiated) {
  struct Done {
    SelfUpdater* self;
    // Releases the claim on every way out of runCheck, including an exception thrown by a
    // presenter call.
    ~Done() { self->endCheck(); }
  } done{this};

  AppcastItem item;
  try {
    item = dependencies_.feed.latest(dependencies_.feedURL);
  } catch (...) {
    auto reason = platform::describe(std::current_exception());
    if (dependencies_.log) dependencies_.log(std::string(kPrefix) + "check failed: " + reason);
    if (userInitiated)
      report([&](UpdatePresenter& presenter) { presenter.failed("Couldn\u2019t check for updates: " + reason); });
    return;
  }
  // A build equal to the running one counts as up to date; only a user check says so.
  if (item.build <= dependencies_.currentBuild) {
    if (userInitiated) report([&](UpdatePresenter& presenter) { presenter.upToDate(dependencies_.currentVersion); });
    return;
  }
  if (!item.enclosureURL) {
    // Nothing could be installed: saying so beats an offer whose Install does nothing.
    if (dependencies_.log)
      dependencies_.log(std::string(kPrefix) + versionAndBuild(item) + " has no download address in the feed");
    if (userInitiated)
      report([&](UpdatePresenter& presenter) {
        presenter.failed("Quorlin " + item.shortVersion +
                         " can\u2019t be installed: the update feed gives no download address for it.");
      });
    return;
  }
  auto skipped = dependencies_.defaults->stringValue(std::string(kSelfUpdateSkippedVersionKey));
  // The skip compares decimal text, e.g. a stored "210" skips build 210 on periodic checks only; a
  // user check ignores it.
  if (!userInitiated && skipped && *skipped == std::to_string(item.build)) return;
  // An automatic install reports failures only when the user asked; a periodic one only logs them.
  if (automaticallyDownloads()) return install(item, userInitiated);
  offer(item);
}

std::shared_ptr<UpdatePresenter> SelfUpdater::presenter() const {
  std::lock_guard guard(mutex_);
  return presenter_;
}

void SelfUpdater::report(const std::function<void(UpdatePresenter&)>& call) const {
  // The presenter is copied under the lock and called outside it, so a presenter calling
  // setPresenter from inside the call does not deadlock on the non-recursive mutex.
  if (auto current = presenter()) call(*current);
}

void SelfUpdater::setPresenter(const std::shared_ptr<UpdatePresenter>& presenter) {
  std::optional<UpdateOffer> waiting;
  {
    std::lock_guard guard(mutex_);
    presenter_ = presenter;
    // A null presenter leaves any waiting offer in place for the next one set.
    if (presenter_) waiting = std::exchange(unpresented_, std::nullopt);
  }
  if (waiting) presenter->offer(*waiting);
}

void SelfUpdater::offer(const AppcastItem& item) {
  if (dependencies_.log)
    dependencies_.log(std::string(kPrefix) + versionAndBuild(item) + " is available; automatic updates are off");
  UpdateOffer offer;
  offer.item = item;
  offer.installedVersion = dependencies_.currentVersion;
  // Notes are fetched only for a web link when a fetcher is set; a missing status counts as
  // success.
  if (item.releaseNotesLink && UpdateListRows::isWebLink(*item.releaseNotesLink) && dependencies_.fetchNotes) {
    try {
      auto response = dependencies_.fetchNotes(*item.releaseNotesLink);
      if (!response.status || (*response.status >= 200 && *response.status < 300)) {
        // Cut to kReleaseNotesLimit, 262,144 bytes.
        if (response.body.size() > kReleaseNotesLimit) response.body.resize(kReleaseNotesLimit);
        offer.releaseNotes = std::move(response.body);
      }
    } catch (...) {
      // The offer stands without its notes; the window still links to the page.
    }
  }
  std::weak_ptr<SelfUpdater> weak = weak_from_this();
  // Install holds the updater weakly and runs on a task of its own, so the caller never blocks; if
  // the updater is gone, nothing happens.
  offer.install = [weak, item] {
    platform::TaskPool::shared().spawnDetached([weak, item](std::stop_token) {
      if (auto self = weak.lock()) self->install(item, true);
    });
  };
  auto defaults = dependencies_.defaults;
  auto log = dependencies_.log;
  // Skip captures the defaults and the log, not the updater, so it still records after the updater
  // is gone; a failed write is only logged.
  offer.skip = [defaults, log, build = item.build] {
    try {
      defaults->set(std::string(kSelfUpdateSkippedVersionKey), std::to_string(build));
    } catch (...) {
      if (log) log(std::string(kPrefix) + "skip not saved: " + platform::describe(std::current_exception()));
    }
  };
  std::shared_ptr<UpdatePresenter> current;
  {
    std::lock_guard guard(mutex_);
    current = presenter_;
    // With no presenter the offer is kept, and a later offer made before any presenter replaces
    // it.
    if (!current) unpresented_ = offer;
  }
  if (current) current->offer(offer);
}

void SelfUpdater::install(const AppcastItem& item, bool reportFailure) {
  AppInstaller::Request request;
  request.app = UpdatableApp::agent;
  // Both callers reach here only with an item that runCheck saw carrying an enclosureURL, directly
  // or through the offer's install.
  request.url = *item.enclosureURL;
  request.appName = dependencies_.bundle.filename().string();
  request.scratchName = "agent-update-" + platform::randomUUID();
  request.destination = dependencies_.bundle;
  request.declaredLength = item.enclosureLength;
  request.newerThan = dependencies_.currentBuild;
  auto log = dependencies_.log;
  if (log) log(std::string(kPrefix) + "installing " + item.shortVersion + " (" + std::to_string(item.build) + ")");
  std::filesystem::path installed;
  try {
    installed = dependencies_.installer->install(request, {});
  } catch (...) {
    auto reason = platform::describe(std::current_exception());
    if (log) log(std::string(kPrefix) + "update failed: " + reason);
    if (reportFailure)
      report([&](UpdatePresenter& presenter) { presenter.failed("The update couldn\u2019t be installed: " + reason); });
    return;
  }
  if (log) log(std::string(kPrefix) + "installed " + item.shortVersion + "; relaunching");
  try {
    // Without a relaunch function, the new bundle stays on disk and this process keeps running.
    if (dependencies_.relaunch) dependencies_.relaunch(installed);
  } catch (...) {
    auto reason = platform::describe(std::current_exception());
    if (log) log(std::string(kPrefix) + "relaunch failed: " + reason);
    if (reportFailure)
      report([&](UpdatePresenter& presenter) {
        presenter.failed("The update is installed, but Quorlin couldn\u2019t restart: " + reason +
                         ". Quit and reopen Quorlin.");
      });
  }
}

}  // namespace quorlin::apps
