/*
 * Keeps the tray panel's recents. The constructor opens the shared store; on success it builds a
 * view model and a sync fetcher over it, both hydrating titles from the Gravellion and Lumtara
 * tables. On failure it builds only a view model over an empty fallback database in a new
 * temporary folder. startSync runs the fetcher's periodic loop, and pullAndReload spawns one-off
 * pulls tracked in pulls_. stop() cancels both under bounded waits, then releases the model and
 * fetcher and closes the handles.
 */
#include "QuorlinAgent/app/AppRecentsHolder.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "QuorlinAgent/app/AgentMigrations.h"
#include "QuorlinAgent/gravellion/GravellionQueries.h"
#include "QuorlinAgent/lumtara/LumtaraQueries.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "QuorlinAgent/platform/Paths.h"
#include "QuorlinAgent/platform/Random.h"
#include "QuorlinAgent/recents/RecentsQueries.h"

namespace quorlin::app {
namespace {

// Seconds between pull passes, 30 minutes.
constexpr double kPullInterval = 1800;
// Joined with a random UUID, so each run gets a folder of its own.
constexpr const char* kFallbackPrefix = "quorlin-fallback-";
// How long stopSync() waits for a pass in flight; each request is bounded by the HTTP client.
constexpr std::chrono::milliseconds kStopWait{5000};

}  // namespace

// Each lookup returns a row's title and update time by id, or nullopt when the table has no such
// row.
recents::RecentsHydrator AppRecentsHolder::hydrator(const store::AgentStore& store) {
  using ProductRow = recents::RecentsHydrator::ProductRow;
  gravellion::GravellionQueries sheets(store);
  lumtara::LumtaraQueries projects(store);
  return recents::RecentsHydrator(
      [sheets](const std::string& id) -> std::optional<ProductRow> {
        auto row = sheets.get(id);
        if (!row) return std::nullopt;
        return ProductRow{row->title, row->updatedAt};
      },
      [projects](const std::string& id) -> std::optional<ProductRow> {
        auto row = projects.get(id);
        if (!row) return std::nullopt;
        return ProductRow{row->title, row->updatedAt};
      });
}

// A throwing openSharedStore is swallowed: store_ stays empty and the fallback path below runs.
AppRecentsHolder::AppRecentsHolder(Environment environment) : environment_(std::move(environment)) {
  try {
    store_ = environment_.openSharedStore();
  } catch (...) {
    store_.reset();
  }
  if (store_) {
    viewModel_ =
        recents::RecentsViewModel::make(recents::RecentsQueries(*store_, environment_.notifyStore), hydrator(*store_),
                                        environment_.currentUserID, environment_.channels, environment_.log);
    // Unlike the hydrator's read-only queries, these get a clock and the notifier because the
    // merges write.
    gravellion::GravellionQueries sheets(*store_, platform::systemNow, environment_.notifyStore);
    lumtara::LumtaraQueries projects(*store_, platform::systemNow, environment_.notifyStore);
    fetcher_ = std::make_shared<recents::RecentsSyncFetcher>(
        recents::RecentsQueries(*store_, environment_.notifyStore),
        [sheets](const std::string& id, const std::string& owner, const std::string& title, platform::Date at) {
          return sheets.mergeRemoteMetadata(id, owner, title, at);
        },
        [projects](const std::string& id, const std::string& owner, const std::string& title, platform::Date at) {
          return projects.mergeRemoteMetadata(id, owner, title, at);
        },
        environment_.currentUserID, nullptr, environment_.runner, environment_.gravellionBase, environment_.lumtaraBase,
        environment_.log, environment_.sleep);
    // Returning here means normal mode never makes a fallback folder, so fallbackDirectory_ stays
    // empty.
    return;
  }
  fallbackDirectory_ = environment_.temporaryDirectory / (kFallbackPrefix + platform::randomUUID());
  std::error_code ignored;
  // The error_code overload keeps a failure from throwing here.
  std::filesystem::create_directories(fallbackDirectory_, ignored);
  try {
    fallbackStore_.emplace(fallbackDirectory_, agentMigrations());
  } catch (...) {
    // Without even this database the panel has no recents; the agent still runs.
    environment_.log("[AppRecentsHolder] fallback database unavailable: " +
                     platform::describe(std::current_exception()));
    // viewModel_ and fetcher_ both stay null, so pullAndReload only calls `done`.
    return;
  }
  // No fetcher is built in fallback mode, so startSync starts nothing and nothing is pulled.
  viewModel_ = recents::RecentsViewModel::make(recents::RecentsQueries(*fallbackStore_, environment_.notifyStore),
                                               hydrator(*fallbackStore_), environment_.currentUserID,
                                               environment_.channels, environment_.log);
}

// Only the loop is stopped here; the pulls and database handles are released only by stop().
AppRecentsHolder::~AppRecentsHolder() { stopSync(); }

void AppRecentsHolder::startSync() {
  // The earlier loop is cancelled without waiting for it.
  if (fetcherTask_.valid()) fetcherTask_.cancel();
  fetcherTask_ = {};
  if (!fetcher_) return;
  fetcherTask_ = fetcher_->runLoop(kPullInterval);
}

void AppRecentsHolder::stopSync() {
  if (!fetcherTask_.valid()) return;
  fetcherTask_.cancel();
  if (!fetcherTask_.waitFor(kStopWait)) environment_.log("[AppRecentsHolder] pull loop still running at stop");
  fetcherTask_ = {};
}

void AppRecentsHolder::stop() {
  stopSync();
  // Emptied first, so pulls_ is empty however the waits below end.
  auto pulls = std::exchange(pulls_, {});
  // A cancelled pull lets go of its request at once; the deadline is shared by all of them.
  for (auto& pull : pulls) pull.cancel();
  auto deadline = std::chrono::steady_clock::now() + kStopWait;
  for (auto& pull : pulls) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Example: if the first pull takes 3000 ms, the second gets at most 2000. Once one wait times
    // out, the rest are not waited on.
    if (!pull.waitFor(std::max(left, std::chrono::milliseconds(0)))) {
      environment_.log("[AppRecentsHolder] a pull was still running at stop");
      break;
    }
  }
  viewModel_.reset();
  fetcher_.reset();
  // A pass that outlived the wait, or a pull of pullAndReload, may still hold a copy.
  if (store_ && environment_.closesSharedStore) store_->close();
  if (fallbackStore_) fallbackStore_->close();
  store_.reset();
  fallbackStore_.reset();
}

void AppRecentsHolder::pullAndReload() { pullAndReload({}); }

void AppRecentsHolder::pullAndReload(const std::function<void()>& done) {
  // Weak, so a reload posted after stop() released the model skips the reload but still runs
  // `done`.
  std::weak_ptr<recents::RecentsViewModel> weakModel = viewModel_;
  auto reload = [weakModel, done] {
    platform::MainExecutor::shared().post([weakModel, done] {
      if (auto model = weakModel.lock()) model->reload();
      if (done) done();
    });
  };
  // Without a fetcher nothing goes to the pool: the reload and `done` run on the calling thread.
  if (!fetcher_) {
    if (viewModel_) viewModel_->reload();
    if (done) done();
    return;
  }
  auto fetcher = fetcher_;
  // Drops pulls already finished (a zero wait succeeds), so the list does not grow with every
  // call.
  std::erase_if(pulls_, [](const platform::Task& pull) { return pull.waitFor(std::chrono::milliseconds(0)); });
  pulls_.push_back(platform::TaskPool::shared().spawnDetached(
      [fetcher, reload, currentUserID = environment_.currentUserID, log = environment_.log](std::stop_token) {
        auto userID = currentUserID();
        if (!userID) {
          log("RecentsSyncFetcher: signed out — skip");
        } else {
          fetcher->pullGravellion(*userID);
          fetcher->pullLumtara(*userID);
        }
        // Runs in both branches, so a signed-out pull still refreshes the panel.
        reload();
      }));
}

}  // namespace quorlin::app
