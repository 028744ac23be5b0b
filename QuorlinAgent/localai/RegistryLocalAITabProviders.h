#pragma once

#include <functional>
#include <memory>

#include "QuorlinAgent/localai/LocalAIProviders.h"
#include "QuorlinAgent/localai/LocalAITabProviders.h"

namespace quorlin::localai {

// The Local AI tab's snapshots from the process's provider registry: every snapshot() has the
// registry probe this machine again (a full probe, whatever the age of its snapshot), then turns
// what it found into rows: one per Ollama model, with the picks the registry can serve, and one
// for the clip-analysis program. A pick made in the tab is thus always the id of a provider the
// registry built at the last load. Holds no state; any thread.
class RegistryLocalAITabProviders : public LocalAITabProviders {
 public:
  // `registry` yields the process's registry, or nothing; any thread may call it.
  explicit RegistryLocalAITabProviders(std::function<std::shared_ptr<LocalAIProviders>()> registry,
                                       platform::Now now = platform::systemNow);

  LocalAIProvidersSnapshot snapshot() const override;

  // The rows of a registry snapshot, its date and its Ollama flag.
  static LocalAIProvidersSnapshot convert(const LocalAISnapshot& snapshot);

 private:
  std::function<std::shared_ptr<LocalAIProviders>()> registry_;
  platform::Now now_;
};

}  // namespace quorlin::localai
