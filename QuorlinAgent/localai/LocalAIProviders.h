#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QuorlinAgent/localai/AICall.h"
#include "QuorlinAgent/localai/AICallLog.h"
#include "QuorlinAgent/localai/AIPreferencesProviding.h"
#include "QuorlinAgent/localai/LocalAIProvider.h"
#include "QuorlinAgent/localai/OllamaModel.h"
#include "QuorlinAgent/platform/Clock.h"
#include "QuorlinAgent/platform/HttpClient.h"

namespace quorlin::localai {

// A time earlier than any real one (1900-01-01 UTC): "never probed". A fixed date rather than
// the clock's minimum, so that subtracting it from a real time cannot overflow.
inline const platform::Date kDistantPast{std::chrono::seconds(-2208988800LL)};

// What the last probe of this machine found, with the providers built from it.
struct LocalAISnapshot {
  bool ollamaAvailable = false;
  std::vector<OllamaModel> ollamaModels;
  bool clipAnalyzeAvailable = false;
  std::optional<std::string> clipAnalyzeBinaryPath;
  // In build order; never the cloud provider.
  std::vector<std::shared_ptr<const LocalAIProvider>> providers;
  platform::Date probedAt = kDistantPast;
};

// The one place that decides which provider runs an AI request: it keeps the last probe's
// snapshot, probes again when it is older than 60 seconds, chooses per task from the user's
// picks with the cloud as fallback, explains why nothing can run a task, and runs and logs calls.
//
// Thread-safe. The lock guards only the snapshot: it is never held across a probe or a provider
// run, so several calls run at once and snapshot() answers while a probe is under way. Two
// refreshes that overlap both probe; the one that finishes last stays.
//
//   auto session = OllamaLoopback::makeSession();
//   auto registry = std::make_shared<LocalAIProviders>(
//       preferences, cloud, log, [=] { return LocalAIProviders::liveProbe(session, port); }, session, port);
//   registry->refreshIfStale(platform::systemNow());
//   if (!registry->provider(AITask::vision)) return registry->unavailableReason(AITask::vision);
//   AIResult result = registry->runAndLog(AICall::vision(prompt, bytes, "image/png", 1024));
class LocalAIProviders {
 public:
  using ProbeResults = std::pair<OllamaProbeResult, ClipAnalyzeProbeResult>;
  // Blocking; never throws (a failed probe reports what it looked for as unavailable).
  using ProbeFunction = std::function<ProbeResults()>;

  static constexpr std::chrono::seconds staleAfter{60};
  // The time-out of every provider the registry builds.
  static constexpr double providerTimeoutSeconds = 120.0;

  // The probe of the running agent: the Ollama probe of the server on `ollamaPort` through
  // `ollamaSession` (OllamaLoopback::makeSession()) and the clip-analysis probe, side by side.
  static ProbeResults liveProbe(const platform::SendFunction& ollamaSession, std::uint16_t ollamaPort);

  // Starts with an empty snapshot dated kDistantPast; probes nothing. `now` is the clock of
  // probe dates and call durations. `cloudFallback` serves parse, generate and vision. The
  // Ollama providers of a probe talk to the server on `ollamaPort` (127.0.0.1) through
  // `ollamaSession` (OllamaLoopback::makeSession()).
  LocalAIProviders(std::shared_ptr<const AIPreferencesProviding> preferences,
                   std::shared_ptr<const LocalAIProvider> cloudFallback, std::shared_ptr<AICallLog> log,
                   ProbeFunction probe, platform::SendFunction ollamaSession, std::uint16_t ollamaPort,
                   platform::Now now = platform::systemNow);

  // Same as refresh().
  void start();
  // Probes (blocking), then installs the snapshot built from it, dated after the probe.
  void refresh();
  // refresh() when `now` is more than 60 seconds after the snapshot's date (exactly 60 is not,
  // nor a `now` before it).
  void refreshIfStale(platform::Date now);
  void installSnapshotForTesting(LocalAISnapshot snapshot);
  LocalAISnapshot snapshot() const;

  // No pick: the cloud provider when it serves the task. A pick: the first snapshot provider with
  // exactly that id that serves the task; when none, the cloud provider if the user allows the
  // fallback and it serves the task. Nothing otherwise (embed never has a provider).
  std::shared_ptr<const LocalAIProvider> provider(AITask task) const;
  // The sentence the user reads when provider() gives nothing.
  std::string unavailableReason(AITask task) const;
  // refreshIfStale, choose, run, record, return. Throws AIError::providerUnavailable with the
  // unavailable reason when nothing can run the task (nothing recorded); otherwise records the
  // call and returns the provider's result or rethrows its error unchanged.
  AIResult runAndLog(const AICall& call);

  const std::shared_ptr<AICallLog>& log() const { return log_; }
  const std::shared_ptr<const LocalAIProvider>& cloudFallback() const { return cloudFallback_; }

  // The id after its first colon; the whole id without one.
  static std::string modelName(std::string_view providerID);
  // The providers of a probe: for each Ollama model (when available), a text provider when it can
  // complete and then a vision provider when it can see images; then the clip-analysis provider
  // when found. Ollama providers use `session` and the server on `ollamaPort`.
  static LocalAISnapshot buildSnapshot(const OllamaProbeResult& ollama, const ClipAnalyzeProbeResult& clipAnalyze,
                                       platform::Date builtAt, const platform::SendFunction& session,
                                       std::uint16_t ollamaPort);

 private:
  const std::shared_ptr<const AIPreferencesProviding> preferences_;
  const std::shared_ptr<const LocalAIProvider> cloudFallback_;
  const std::shared_ptr<AICallLog> log_;
  const ProbeFunction probe_;
  const platform::SendFunction ollamaSession_;
  const std::uint16_t ollamaPort_;
  const platform::Now now_;
  mutable std::mutex mutex_;
  LocalAISnapshot snapshot_;
};

}  // namespace quorlin::localai
