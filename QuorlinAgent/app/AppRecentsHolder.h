#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/platform/Log.h"
#include "QuorlinAgent/platform/Tasks.h"
#include "QuorlinAgent/recents/RecentsHydrator.h"
#include "QuorlinAgent/recents/RecentsQueries.h"
#include "QuorlinAgent/recents/RecentsSyncFetcher.h"
#include "QuorlinAgent/recents/RecentsViewModel.h"
#include "QuorlinAgent/store/AgentStore.h"

namespace quorlin::app {

// The recents of the tray panel from the moment the process starts, apart from the start-up
// sequence: a database handle of its own, the recents view model, and the pull with its loop.
// When the shared database cannot be opened it falls back, silently, to an empty database in a
// "quorlin-fallback-<UUID>" folder of the temporary directory: the panel is still built, shows
// no recents and nothing is pulled.
//
// This is where the recents meet the products: the hydration reads titles through the
// Gravellion and Lumtara queries and the pull merges listed items into them.
//
// Threading: built and used on the main thread; the pulls run on the task pool.
class AppRecentsHolder {
 public:
  struct Environment {
    // Opens the shared database with every migration; throws when it cannot.
    std::function<store::AgentStore()> openSharedStore;
    // The temporary directory ($TMPDIR, else /tmp).
    std::filesystem::path temporaryDirectory;
    std::function<std::optional<std::string>()> currentUserID;
    recents::RecentsSyncFetcher::Runner runner;
    std::string gravellionBase;
    std::string lumtaraBase;
    platform::LogFunction log;
    // Where the view model listens (the root gives defaultChannels over the process's centres).
    recents::RecentsViewModel::Channels channels;
    // Posts the store change notification of each write of the pull and of the panel (the root
    // gives StoreNotifications::post over the process's cross-process centre).
    recents::RecentsQueries::Notify notifyStore;
    recents::RecentsSyncFetcher::Sleep sleep = platform::sleepFor;
    // Whether stop() closes the shared database as well as its own fallback: false when the
    // store is the composition root's, which closes it once every other user has stopped.
    bool closesSharedStore = true;
  };

  explicit AppRecentsHolder(Environment environment);
  ~AppRecentsHolder();
  AppRecentsHolder(const AppRecentsHolder&) = delete;
  AppRecentsHolder& operator=(const AppRecentsHolder&) = delete;

  // Starts the pull loop every 1800 s, the first pass at once, cancelling an earlier one;
  // nothing in fallback mode.
  void startSync();
  // Cancels the pull loop and waits a bounded time for a pass in flight.
  void stopSync();
  // At the agent's stop: stopSync(), cancels the pulls of pullAndReload still under way and
  // waits a bounded time for them, then lets go of the view model and the pull and closes its
  // database handle, which a pass still under way may share: its query under way ends, its later
  // ones fail. Nothing starts again after it.
  void stop();
  // One pull of both lists for the signed-in user off the main thread, then a reload on it
  // ("RecentsSyncFetcher: signed out — skip" and the reload alone when signed out; the reload
  // alone in fallback mode). Called on the thread that calls stop(), the main thread in the agent.
  void pullAndReload();
  // The same, then `done` on the main thread once the reload ran.
  void pullAndReload(const std::function<void()>& done);

  const std::optional<store::AgentStore>& store() const { return store_; }
  const std::shared_ptr<recents::RecentsViewModel>& viewModel() const { return viewModel_; }
  const std::shared_ptr<recents::RecentsSyncFetcher>& fetcher() const { return fetcher_; }
  // The fallback database's folder; empty in normal mode.
  const std::filesystem::path& fallbackDirectory() const { return fallbackDirectory_; }

  // The hydration over the products' tables of `store`.
  static recents::RecentsHydrator hydrator(const store::AgentStore& store);

 private:
  Environment environment_;
  std::optional<store::AgentStore> store_;
  std::optional<store::AgentStore> fallbackStore_;
  std::filesystem::path fallbackDirectory_;
  std::shared_ptr<recents::RecentsViewModel> viewModel_;
  std::shared_ptr<recents::RecentsSyncFetcher> fetcher_;
  platform::Task fetcherTask_;
  // The pulls of pullAndReload not yet seen to end.
  std::vector<platform::Task> pulls_;
};

}  // namespace quorlin::app
