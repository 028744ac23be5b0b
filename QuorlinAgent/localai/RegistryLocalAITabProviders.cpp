/*
 * Turns the provider registry's state into the Local AI tab's rows, refreshing the registry first
 * on each snapshot. convert() matches each Ollama model to the text and vision providers built for
 * it by their ids, and appends one row for the clip-analysis provider when the registry holds it.
 */
#include "QuorlinAgent/localai/RegistryLocalAITabProviders.h"

#include <set>
#include <utility>

#include "QuorlinAgent/localai/ClipAnalyzeVisionProvider.h"
#include "QuorlinAgent/localai/OllamaTextProvider.h"
#include "QuorlinAgent/localai/OllamaVisionProvider.h"

namespace quorlin::localai {
namespace {

const std::vector<LocalAITask> kTasks{kAllLocalAITasks.begin(), kAllLocalAITasks.end()};

}  // namespace

RegistryLocalAITabProviders::RegistryLocalAITabProviders(std::function<std::shared_ptr<LocalAIProviders>()> registry,
                                                         platform::Now now)
    : registry_(std::move(registry)), now_(std::move(now)) {}

LocalAIProvidersSnapshot RegistryLocalAITabProviders::snapshot() const {
  auto registry = registry_ ? registry_() : nullptr;
  // Without a registry the tab gets no rows, all tasks, the current time and Ollama marked
  // unavailable.
  if (!registry) return {{}, kTasks, now_(), false};
  registry->refresh();
  return convert(registry->snapshot());
}

LocalAIProvidersSnapshot RegistryLocalAITabProviders::convert(const LocalAISnapshot& snapshot) {
  std::set<std::string> ids;
  // Ids of the built providers; a model gets a pick only for an id found here.
  for (const auto& provider : snapshot.providers) ids.insert(provider->id());
  LocalAIProvidersSnapshot result{{}, kTasks, snapshot.probedAt, snapshot.ollamaAvailable};
  if (snapshot.ollamaAvailable) {
    for (const auto& model : snapshot.ollamaModels) {
      LocalAIProviderInfo row{"ollama:" + model.name, model.name, "Ollama", {}, model.isCloud, model.isEmbeddingOnly()};
      auto text = OllamaTextProvider::providerID(model.name);
      // One text provider serves both parse and generate.
      if (ids.count(text)) row.pickIDs[LocalAITask::parse] = row.pickIDs[LocalAITask::generate] = text;
      auto vision = OllamaVisionProvider::providerID(model.name);
      if (ids.count(vision)) row.pickIDs[LocalAITask::vision] = vision;
      result.providers.push_back(std::move(row));
    }
  }
  // Only the first provider with the clip-analyze id gives a row; break stops at it.
  for (const auto& provider : snapshot.providers) {
    if (provider->id() != ClipAnalyzeVisionProvider::providerID) continue;
    result.providers.push_back(
        {"clip-analyze", "clip-analyze", "clip-analyze", {{LocalAITask::vision, provider->id()}}, false, false});
    break;
  }
  return result;
}

}  // namespace quorlin::localai
