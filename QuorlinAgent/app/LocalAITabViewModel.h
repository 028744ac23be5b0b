#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QuorlinAgent/app/AgentPreferences.h"
#include "QuorlinAgent/localai/LocalAITabProviders.h"
#include "QuorlinAgent/platform/ObserverTable.h"
#include "QuorlinAgent/platform/Subscription.h"
#include "QuorlinAgent/platform/Tasks.h"

namespace quorlin::app {

// The model of the Local AI settings tab: what was detected on this machine, the label of each
// task's current assignment, and the user's per-task picks and cloud switch, stored in the
// agent's preferences. The registry reads them afresh on every AI call, so a change counts from
// the next call on.
//
// Threading: built, used and destroyed on the main thread (MainExecutor). load() fetches on
// the task pool and hands the snapshot back through a main-thread job that holds the model
// weakly.
//
//   auto model = LocalAITabViewModel::make(preferences, std::make_shared<RegistryLocalAITabProviders>(...));
//   auto subscription = model->observe(LocalAITabViewModel::kSnapshot, [&] { redraw(); });
//   model->load();
class LocalAITabViewModel : public std::enable_shared_from_this<LocalAITabViewModel> {
 public:
  // Names of the observed properties; observers run on the main thread, only on a change. The
  // labels and picks follow the preferences: observe AgentPreferences for those.
  static constexpr const char* kSnapshot = "snapshot";
  static constexpr const char* kIsLoading = "isLoading";
  static constexpr const char* cloudLabel = "Cloud";

  // Runs a fetch away from the main thread; the task pool by default.
  using Background = std::function<void(std::function<void()>)>;

  // Starts with no rows, the three tasks, never loaded (kDistantPast), Ollama not running, not
  // loading. Loads nothing.
  static std::shared_ptr<LocalAITabViewModel> make(std::shared_ptr<AgentPreferences> preferences,
                                                   std::shared_ptr<const localai::LocalAITabProviders> providers,
                                                   Background background = {});
  LocalAITabViewModel(const LocalAITabViewModel&) = delete;
  LocalAITabViewModel& operator=(const LocalAITabViewModel&) = delete;

  // isLoading true; the snapshot fetched in the background; then, on the main thread, the new
  // snapshot and isLoading false. Loads may overlap: the snapshot that arrives last stays.
  void load();

  const localai::LocalAIProvidersSnapshot& snapshot() const { return snapshot_; }
  bool isLoading() const { return isLoading_; }

  // "Cloud" without a pick; the matching row's menu title; else the pick's model name (after
  // its first colon), followed by " (not running)" once something was loaded.
  std::string pickLabel(localai::LocalAITask task) const;
  std::optional<std::string> currentPick(localai::LocalAITask task) const;
  // Stores the pick (or removes it for nothing) and writes the preferences, also unchanged. Both
  // setters throw the preferences' write error; the settings then stay as stored.
  void setPick(localai::LocalAITask task, const std::optional<std::string>& providerID);
  void setCloudFallback(bool on);

  [[nodiscard]] platform::Subscription observe(const std::string& property, std::function<void()> handler);

 private:
  LocalAITabViewModel(std::shared_ptr<AgentPreferences> preferences,
                      std::shared_ptr<const localai::LocalAITabProviders> providers, Background background);
  void setSnapshot(localai::LocalAIProvidersSnapshot snapshot);
  void setLoading(bool loading);

  std::shared_ptr<AgentPreferences> preferences_;
  std::shared_ptr<const localai::LocalAITabProviders> providers_;
  Background background_;
  localai::LocalAIProvidersSnapshot snapshot_;
  bool isLoading_ = false;
  std::shared_ptr<platform::ObserverTable> observers_ = std::make_shared<platform::ObserverTable>();
};

}  // namespace quorlin::app
