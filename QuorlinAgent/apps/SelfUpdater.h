#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "QuorlinAgent/apps/AppInstaller.h"
#include "QuorlinAgent/apps/AppcastFeed.h"
#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/platform/Log.h"
#include "QuorlinAgent/platform/Tasks.h"

namespace quorlin::apps {

// The standard-defaults keys of the agent's own updates.
inline constexpr std::string_view kSelfUpdateAutomaticallyDownloadsKey = "selfUpdate.automaticallyDownloads";
inline constexpr std::string_view kSelfUpdateSkippedVersionKey = "selfUpdate.skippedVersion";
// The Info.plist key of the agent's feed.
inline constexpr std::string_view kUpdateFeedURLKey = "QuorlinUpdateFeedURL";

// A newer build of the agent offered to the user, and what the user may do with it. `install`
// and `skip` may be called from any thread, at most once between them; neither blocks.
struct UpdateOffer {
  AppcastItem item;
  std::string installedVersion;
  // The release-notes page of the item (its body, cut at kReleaseNotesLimit bytes) when the item
  // names a web page and it answered; the presenter shows it without fetching anything it names.
  std::optional<std::string> releaseNotes;
  // Installs the build on a task of its own and relaunches into it; a failure comes back through
  // UpdatePresenter::failed.
  std::function<void()> install;
  // Records the build as skipped: the periodic checks offer it no more; a check the user asks for
  // still does.
  std::function<void()> skip;
};
inline constexpr std::size_t kReleaseNotesLimit = 256 * 1024;

// Shows the agent's own updates to the user: the UI's update window and alerts. Called on the
// check's task; an implementation moves to its own thread.
class UpdatePresenter {
 public:
  virtual ~UpdatePresenter() = default;
  // A newer build while automatic updates are off.
  virtual void offer(const UpdateOffer& offer) = 0;
  // A check the user asked for found nothing newer than the running build.
  virtual void upToDate(const std::string& installedVersion) {}
  // A check the user asked for, or an install, failed; `message` is for the user.
  virtual void failed(const std::string& message) {}
};

// The agent's own small update framework: reads the agent's feed, and installs a newer build
// that was not skipped from the item's enclosure (verified like every image) over the running
// bundle, then relaunches; when automatic downloads are off it offers the build to the presenter
// instead. Checks at start() and 21,600 s after the end of each check. Every offer is logged; an
// offer made before any presenter was set waits for the first one set.
//
// Threading: any thread; checks run on a task of their own, one at a time.
class SelfUpdater : public std::enable_shared_from_this<SelfUpdater> {
 public:
  using Sleep = std::function<bool(std::chrono::steady_clock::duration, std::stop_token)>;
  struct Dependencies {
    std::filesystem::path bundle;  // the running agent's bundle
    std::string feedURL;
    std::int64_t currentBuild = 0;
    std::string currentVersion;
    AppcastFeed feed;
    // Fetches a release-notes page (the feed's transport by default).
    FeedTransport fetchNotes = AppcastFeed::defaultTransport();
    std::shared_ptr<platform::Defaults> defaults;
    std::shared_ptr<AppInstaller> installer;
    std::function<void(const std::filesystem::path& bundle)> relaunch;
    std::shared_ptr<UpdatePresenter> presenter;  // may be set later (setPresenter)
    platform::LogFunction log;
    Sleep sleep = [](std::chrono::steady_clock::duration d, std::stop_token stop) {
      return platform::sleepFor(d, stop);
    };
    std::chrono::steady_clock::duration interval = std::chrono::seconds(21600);
  };
  static std::shared_ptr<SelfUpdater> make(Dependencies dependencies);
  ~SelfUpdater();

  // Starts the check loop (the first check at once). Idempotent.
  void start();
  // Ends the loop; a check in flight runs to its end. Nothing starts it again.
  void stop();
  bool isStarted() const;
  // Whether a check may start now: started and no check running, the loop's first one counting as
  // running from start() on.
  bool canCheckForUpdates() const;
  const std::string& feedURL() const { return dependencies_.feedURL; }

  // Replaces the presenter; an offer that found none before is handed to it at once.
  void setPresenter(const std::shared_ptr<UpdatePresenter>& presenter);

  // Off until set (the consent or the Apps tab's switch).
  bool automaticallyDownloads() const;
  void setAutomaticallyDownloads(bool on);

  // Runs one check on a task: at once unless a check runs, else once that one has ended. The user
  // asked, so a newer build is offered even when it was skipped. `finished` runs on that task
  // when the check ended.
  void checkForUpdates(std::function<void()> finished = {});
  // One check, blocking, unless one already runs: what the loop runs.
  void checkOnce(bool userInitiated);

 private:
  explicit SelfUpdater(Dependencies dependencies);
  // A check runs from its claim until endCheck(); one at a time.
  bool claimCheck();
  void claimCheckWhenFree();
  void endCheck();
  void runCheck(bool userInitiated);
  void install(const AppcastItem& item, bool reportFailure);
  void offer(const AppcastItem& item);
  std::shared_ptr<UpdatePresenter> presenter() const;
  void report(const std::function<void(UpdatePresenter&)>& call) const;

  Dependencies dependencies_;
  mutable std::mutex mutex_;
  bool started_ = false;
  bool checking_ = false;
  std::condition_variable checkEnded_;
  std::shared_ptr<UpdatePresenter> presenter_;
  std::optional<UpdateOffer> unpresented_;
  platform::Task loop_;
};

}  // namespace quorlin::apps
