#pragma once

#include <chrono>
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

// Shows a newer build of the agent to the user when automatic updates are off: the UI's dialog,
// or, headless, a log line. `install` may be called (at most once, on any thread) to install it.
class UpdatePresenter {
 public:
  virtual ~UpdatePresenter() = default;
  virtual void offer(const AppcastItem& item, std::function<void()> install) = 0;
};
// Logs "[QuorlinAgent.Updater] <version> (<build>) is available; automatic updates are off".
std::shared_ptr<UpdatePresenter> loggingPresenter(platform::LogFunction log);

// The agent's own small update framework: reads the agent's feed, and installs a newer build
// that was not skipped from the item's enclosure (verified like every image) over the running
// bundle, then relaunches; when automatic downloads are off it offers the build instead. Checks
// at start() and 21,600 s after the end of each check.
//
// Threading: any thread; checks run on a task of their own, one at a time.
class SelfUpdater : public std::enable_shared_from_this<SelfUpdater> {
 public:
  using Sleep = std::function<bool(std::chrono::steady_clock::duration, std::stop_token)>;
  struct Dependencies {
    std::filesystem::path bundle;  // the running agent's bundle
    std::string feedURL;
    std::int64_t currentBuild = 0;
    AppcastFeed feed;
    std::shared_ptr<platform::Defaults> defaults;
    std::shared_ptr<AppInstaller> installer;
    std::function<void(const std::filesystem::path& bundle)> relaunch;
    std::shared_ptr<UpdatePresenter> presenter;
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
  // Whether a check may start now: started and no check running.
  bool canCheckForUpdates() const;
  const std::string& feedURL() const { return dependencies_.feedURL; }

  // Off until set (the consent or the Apps tab's switch).
  bool automaticallyDownloads() const;
  void setAutomaticallyDownloads(bool on);

  // Runs one check now on a task; the user asked, so a newer build is offered even when it was
  // skipped. `finished` runs on that task when the check ended.
  void checkForUpdates(std::function<void()> finished = {});
  // One check, blocking: what the loop and checkForUpdates run.
  void checkOnce(bool userInitiated);

 private:
  explicit SelfUpdater(Dependencies dependencies);
  void install(const AppcastItem& item);

  Dependencies dependencies_;
  mutable std::mutex mutex_;
  bool started_ = false;
  bool checking_ = false;
  platform::Task loop_;
};

}  // namespace quorlin::apps
