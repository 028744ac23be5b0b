#pragma once

#include <map>
#include <string>
#include <vector>

#include "QuorlinAgent/localai/LocalAITask.h"
#include "QuorlinAgent/platform/Clock.h"

namespace quorlin::localai {

// One detected provider as the Local AI tab shows it.
struct LocalAIProviderInfo {
  // "ollama:" + a model name, or "clip-analyze".
  std::string id;
  std::string displayName;
  // "Ollama" or "clip-analyze".
  std::string source;
  // For each task the row can serve, the provider id stored as the pick when the user chooses
  // this row for it.
  std::map<LocalAITask, std::string> pickIDs;
  bool needsInternet = false;
  // Serves none of the tab's tasks.
  bool embeddingOnly = false;

  // displayName, and " (needs internet)" for a model that runs on a remote service.
  std::string menuTitle() const;
  std::vector<LocalAITask> tasks() const;
  bool operator==(const LocalAIProviderInfo&) const = default;
};

// What the tab shows of this machine's detection.
struct LocalAIProvidersSnapshot {
  std::vector<LocalAIProviderInfo> providers;
  std::vector<LocalAITask> supportedTasks;
  // When the detection ran; kDistantPast (LocalAIProviders.h) before anything was loaded.
  platform::Date probedAt;
  bool ollamaRunning = false;

  // The rows with a pick for the task, in order.
  std::vector<LocalAIProviderInfo> providersFor(LocalAITask task) const;
  bool operator==(const LocalAIProvidersSnapshot&) const = default;
};

// Where the tab's model gets its snapshots. snapshot() blocks (it may probe this machine); it
// never throws. Called away from the main thread.
class LocalAITabProviders {
 public:
  virtual ~LocalAITabProviders() = default;
  virtual LocalAIProvidersSnapshot snapshot() const = 0;
};

// No rows, the three tasks, dated now, Ollama not running. Nothing in the running agent uses it.
class StubLocalAIProviders : public LocalAITabProviders {
 public:
  explicit StubLocalAIProviders(platform::Now now = platform::systemNow) : now_(std::move(now)) {}
  LocalAIProvidersSnapshot snapshot() const override;

 private:
  platform::Now now_;
};

}  // namespace quorlin::localai
