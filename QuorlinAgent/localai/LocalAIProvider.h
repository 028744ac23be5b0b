#pragma once

#include <set>
#include <string>

#include "QuorlinAgent/localai/AICall.h"
#include "QuorlinAgent/localai/AITask.h"

namespace quorlin::localai {

// One way of running AI requests: a model of the local Ollama server, the clip-analysis
// program, or the cloud AI of the web service. Implementations are immutable once built;
// run() may be called from any thread, for several calls at once.
class LocalAIProvider {
 public:
  virtual ~LocalAIProvider() = default;

  // The id by which the registry finds the provider and the user's per-task picks name it.
  virtual const std::string& id() const = 0;
  virtual const std::set<AICapability>& capabilities() const = 0;
  // Blocking. A task the capabilities do not serve fails with AIError::unsupportedTask before
  // anything else happens; every other failure is an AIError whose text starts with the
  // provider's tag, or an error of the platform the provider lets through. The result's
  // providerID is id().
  virtual AIResult run(const AICall& call) const = 0;
};

}  // namespace quorlin::localai
