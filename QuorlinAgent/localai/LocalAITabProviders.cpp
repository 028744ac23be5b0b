/*
 * Gives the Local AI tab's records their derived views: a row's menu title, the tasks it serves,
 * the rows for one task, and the stub source's fixed snapshot.
 */
#include "QuorlinAgent/localai/LocalAITabProviders.h"

#include <utility>

namespace quorlin::localai {

std::string LocalAIProviderInfo::menuTitle() const {
  return needsInternet ? displayName + " (needs internet)" : displayName;
}

std::vector<LocalAITask> LocalAIProviderInfo::tasks() const {
  std::vector<LocalAITask> keys;
  // The keys come from a std::map, so the tasks follow the enum's order (vision, parse, generate),
  // whatever order the picks were added in.
  for (const auto& [task, pick] : pickIDs) keys.push_back(task);
  return keys;
}

std::vector<LocalAIProviderInfo> LocalAIProvidersSnapshot::providersFor(LocalAITask task) const {
  std::vector<LocalAIProviderInfo> rows;
  for (const auto& row : providers)
    if (row.pickIDs.count(task)) rows.push_back(row);
  return rows;
}

LocalAIProvidersSnapshot StubLocalAIProviders::snapshot() const {
  return {{}, {kAllLocalAITasks.begin(), kAllLocalAITasks.end()}, now_(), false};
}

}  // namespace quorlin::localai
