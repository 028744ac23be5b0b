/*
 * Keeps a snapshot of local providers built from probing Ollama and clip-analyze, chooses a
 * provider for each task from the user's pick and the cloud fallback, and runs and logs calls.
 * refresh() probes without holding mutex_ and swaps the new snapshot in under it. provider() and
 * snapshot() read under the same lock. runAndLog() refreshes a stale snapshot, chooses a provider,
 * runs it, records one log entry per run and rethrows any failure.
 */
#include "QuorlinAgent/localai/LocalAIProviders.h"

#include "QuorlinAgent/localai/AIError.h"
#include "QuorlinAgent/localai/ClipAnalyzeProbe.h"
#include "QuorlinAgent/localai/ClipAnalyzeVisionProvider.h"
#include "QuorlinAgent/localai/OllamaLoopback.h"
#include "QuorlinAgent/localai/OllamaProbe.h"
#include "QuorlinAgent/localai/OllamaTextProvider.h"
#include "QuorlinAgent/localai/OllamaVisionProvider.h"
#include "QuorlinAgent/platform/Tasks.h"

namespace quorlin::localai {

// The clip-analyze lookup runs on the shared pool while the Ollama probe runs on this thread, so
// both waits overlap. wait() must come before clipAnalyze is read, since the task writes it by
// reference.
LocalAIProviders::ProbeResults LocalAIProviders::liveProbe(const platform::SendFunction& ollamaSession,
                                                           std::uint16_t ollamaPort) {
  ClipAnalyzeProbeResult clipAnalyze;
  auto lookup =
      platform::TaskPool::shared().spawn([&clipAnalyze](std::stop_token) { clipAnalyze = ClipAnalyzeProbe::probe(); });
  auto ollama = OllamaProbe::probe(ollamaSession, ollamaPort);
  lookup.wait();
  return {std::move(ollama), std::move(clipAnalyze)};
}

LocalAIProviders::LocalAIProviders(std::shared_ptr<const AIPreferencesProviding> preferences,
                                   std::shared_ptr<const LocalAIProvider> cloudFallback, std::shared_ptr<AICallLog> log,
                                   ProbeFunction probe, platform::SendFunction ollamaSession, std::uint16_t ollamaPort,
                                   platform::Now now)
    : preferences_(std::move(preferences)),
      cloudFallback_(std::move(cloudFallback)),
      log_(std::move(log)),
      probe_(std::move(probe)),
      ollamaSession_(std::move(ollamaSession)),
      ollamaPort_(ollamaPort),
      now_(std::move(now)) {}

// Each model that can complete yields a text provider and each that can see images yields a vision
// provider, so one model may yield both. Models are skipped when Ollama is unavailable.
// clip-analyze needs both a true availability and a path, and always uses the "ollama" backend.
LocalAISnapshot LocalAIProviders::buildSnapshot(const OllamaProbeResult& ollama,
                                                const ClipAnalyzeProbeResult& clipAnalyze, platform::Date builtAt,
                                                const platform::SendFunction& session, std::uint16_t ollamaPort) {
  LocalAISnapshot snapshot;
  snapshot.ollamaAvailable = ollama.available;
  snapshot.ollamaModels = ollama.models;
  snapshot.clipAnalyzeAvailable = clipAnalyze.available;
  snapshot.clipAnalyzeBinaryPath = clipAnalyze.binaryPath;
  snapshot.probedAt = builtAt;
  if (ollama.available) {
    for (const auto& model : ollama.models) {
      if (model.canComplete())
        snapshot.providers.push_back(std::make_shared<OllamaTextProvider>(model.name, model.thinks(), session,
                                                                          ollamaPort, providerTimeoutSeconds));
      if (model.canSeeImages())
        snapshot.providers.push_back(std::make_shared<OllamaVisionProvider>(model.name, model.thinks(), session,
                                                                            ollamaPort, providerTimeoutSeconds));
    }
  }
  if (clipAnalyze.available && clipAnalyze.binaryPath)
    snapshot.providers.push_back(
        std::make_shared<ClipAnalyzeVisionProvider>(*clipAnalyze.binaryPath, "ollama", providerTimeoutSeconds));
  return snapshot;
}

void LocalAIProviders::start() { refresh(); }

void LocalAIProviders::refresh() {
  ProbeResults results;
  try {
    results = probe_();
  } catch (const std::exception&) {
    // A probe reports what it cannot find as unavailable; one that throws finds nothing.
  }
  // Probing and building happen outside the lock, so readers wait only for the swap.
  auto built = buildSnapshot(results.first, results.second, now_(), ollamaSession_, ollamaPort_);
  std::lock_guard lock(mutex_);
  snapshot_ = std::move(built);
}

void LocalAIProviders::refreshIfStale(platform::Date now) {
  platform::Date probedAt;
  {
    std::lock_guard lock(mutex_);
    // probedAt is copied under the lock and compared after release, since refresh() takes the lock
    // itself. Two threads may therefore both see a stale snapshot and both refresh.
    probedAt = snapshot_.probedAt;
  }
  if (now - probedAt > staleAfter) refresh();
}

void LocalAIProviders::installSnapshotForTesting(LocalAISnapshot snapshot) {
  std::lock_guard lock(mutex_);
  snapshot_ = std::move(snapshot);
}

LocalAISnapshot LocalAIProviders::snapshot() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller keeps a consistent view while later refreshes replace snapshot_.
  return snapshot_;
}

std::string LocalAIProviders::modelName(std::string_view providerID) {
  auto colon = providerID.find(':');
  // The text after the first colon, or the whole id without one: "a:b:c" gives "b:c".
  return std::string(colon == std::string_view::npos ? providerID : providerID.substr(colon + 1));
}

std::shared_ptr<const LocalAIProvider> LocalAIProviders::provider(AITask task) const {
  std::shared_ptr<const LocalAIProvider> cloud =
      cloudFallback_ && supports(cloudFallback_->capabilities(), task) ? cloudFallback_ : nullptr;
  auto pick = preferences_->preferredProviderID(task);
  // Without a pick, the cloud is used whatever the fallback setting says.
  if (!pick) return cloud;
  {
    std::lock_guard lock(mutex_);
    for (const auto& candidate : snapshot_.providers)
      if (candidate->id() == *pick && supports(candidate->capabilities(), task)) return candidate;
  }
  return preferences_->cloudFallbackEnabled() ? cloud : nullptr;
}

std::string LocalAIProviders::unavailableReason(AITask task) const {
  std::string taskName(rawValue(task));
  auto pick = preferences_->preferredProviderID(task);
  // This case is reached only when there is no pick and no cloud provider serves the task.
  if (!pick) return "Nothing on this Mac or in the cloud can run " + taskName + " tasks.";
  return modelName(*pick) + " is chosen for " + taskName +
         " in Settings > Local AI but isn't running. Open Ollama, choose another model, or turn on Use cloud when "
         "local unavailable.";
}

AIResult LocalAIProviders::runAndLog(const AICall& call) {
  // The check uses now_(), so an injected clock controls staleness.
  refreshIfStale(now_());
  auto chosen = provider(call.task);
  if (!chosen) throw AIError::providerUnavailable(unavailableReason(call.task));
  auto started = now_();
  // Any failure is kept as an exception_ptr, whatever its type, so the call is logged before the
  // failure is rethrown.
  std::exception_ptr failure;
  std::optional<AIResult> result;
  try {
    result = chosen->run(call);
  } catch (...) {
    failure = std::current_exception();
  }
  auto ended = now_();
  // Wall time between the two readings in whole milliseconds: 1.25 s gives 1250.
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(ended - started).count();
  log_->record(AICallRecord{ended, chosen->id(), call.task, elapsed, !failure,
                            failure ? std::optional<std::string>(textualForm(failure)) : std::nullopt});
  if (failure) std::rethrow_exception(failure);
  // result is always set here, since failure is null only when run() returned.
  return std::move(*result);
}

}  // namespace quorlin::localai
