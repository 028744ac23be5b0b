/*
 * Holds the Local AI tab's snapshot and loading flag, fetches snapshots off the main thread and
 * applies them on it. It reads and writes the per-task picks and the cloud switch through the
 * agent preferences: each setter copies the whole preferences snapshot, changes one field and
 * writes it back with update(). Observers added through observe() hear kSnapshot or kIsLoading
 * only when that value actually changes.
 */
#include "QuorlinAgent/app/LocalAITabViewModel.h"

#include <utility>

#include "QuorlinAgent/localai/LocalAIProviders.h"
#include "QuorlinAgent/platform/MainExecutor.h"

namespace quorlin::app {

using localai::LocalAITask;

std::shared_ptr<LocalAITabViewModel> LocalAITabViewModel::make(
    std::shared_ptr<AgentPreferences> preferences, std::shared_ptr<const localai::LocalAITabProviders> providers,
    Background background) {
  // With no runner given, each fetch runs as a detached task-pool job that ignores its stop token.
  if (!background)
    background = [](std::function<void()> job) {
      platform::TaskPool::shared().spawnDetached([job = std::move(job)](std::stop_token) { job(); });
    };
  // Built with new because the constructor is private; make() must return a shared_ptr for the
  // shared_from_this call in load() to work.
  return std::shared_ptr<LocalAITabViewModel>(
      new LocalAITabViewModel(std::move(preferences), std::move(providers), std::move(background)));
}

LocalAITabViewModel::LocalAITabViewModel(std::shared_ptr<AgentPreferences> preferences,
                                         std::shared_ptr<const localai::LocalAITabProviders> providers,
                                         Background background)
    : preferences_(std::move(preferences)),
      providers_(std::move(providers)),
      background_(std::move(background)),
      snapshot_{
          {}, {localai::kAllLocalAITasks.begin(), localai::kAllLocalAITasks.end()}, localai::kDistantPast, false} {}

void LocalAITabViewModel::load() {
  setLoading(true);
  std::weak_ptr<LocalAITabViewModel> weak = shared_from_this();
  // The job holds the providers strongly but the model only weakly, so a fetch in flight keeps the
  // providers alive but not the model.
  background_([weak, providers = providers_] {
    auto snapshot = providers->snapshot();
    platform::MainExecutor::shared().post([weak, snapshot = std::move(snapshot)]() mutable {
      auto model = weak.lock();
      // A model destroyed while the fetch ran drops the result, and its loading flag is never
      // reset.
      if (!model) return;
      model->setSnapshot(std::move(snapshot));
      model->setLoading(false);
    });
  });
}

std::optional<std::string> LocalAITabViewModel::currentPick(LocalAITask task) const {
  auto picks = preferences_->snapshot().localAIPicks;
  // Picks are keyed by the task's raw string value; a task with no entry has no pick, which
  // pickLabel shows as cloudLabel.
  auto pick = picks.find(std::string(rawValue(task)));
  if (pick == picks.end()) return std::nullopt;
  return pick->second;
}

std::string LocalAITabViewModel::pickLabel(LocalAITask task) const {
  auto pick = currentPick(task);
  if (!pick) return cloudLabel;
  for (const auto& row : snapshot_.providers) {
    auto entry = row.pickIDs.find(task);
    if (entry != row.pickIDs.end() && entry->second == *pick) return row.menuTitle();
  }
  auto name = localai::LocalAIProviders::modelName(*pick);
  // A pick that no row offers: before any load (probedAt still kDistantPast) only the model name
  // shows; after a load the missing row adds " (not running)".
  return snapshot_.probedAt == localai::kDistantPast ? name : name + " (not running)";
}

void LocalAITabViewModel::setPick(LocalAITask task, const std::optional<std::string>& providerID) {
  auto copy = preferences_->snapshot();
  if (providerID) copy.localAIPicks[std::string(rawValue(task))] = *providerID;
  else copy.localAIPicks.erase(std::string(rawValue(task)));
  preferences_->update(copy);
}

void LocalAITabViewModel::setCloudFallback(bool on) {
  auto copy = preferences_->snapshot();
  copy.cloudFallbackForLocalAI = on;
  preferences_->update(copy);
}

platform::Subscription LocalAITabViewModel::observe(const std::string& property, std::function<void()> handler) {
  return observers_->add(property, std::move(handler));
}

void LocalAITabViewModel::setSnapshot(localai::LocalAIProvidersSnapshot snapshot) {
  // Equal snapshots are dropped so observers hear only real changes.
  if (snapshot == snapshot_) return;
  snapshot_ = std::move(snapshot);
  observers_->deliver(kSnapshot);
}

void LocalAITabViewModel::setLoading(bool loading) {
  if (loading == isLoading_) return;
  isLoading_ = loading;
  observers_->deliver(kIsLoading);
}

}  // namespace quorlin::app
