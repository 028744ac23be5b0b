#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "QuorlinAgent/localai/AICallLog.h"
#include "QuorlinAgent/localai/AIPreferencesProviding.h"
#include "QuorlinAgent/localai/LocalAIProviders.h"
#include "QuorlinAgent/localai/RegistryLocalAITabProviders.h"
#include "QuorlinAgent/platform/Clock.h"
#include "QuorlinAgent/platform/HttpClient.h"
#include "QuorlinAgent/platform/Log.h"
#include "QuorlinAgent/platform/Tasks.h"

namespace quorlin::app {

// Owns the process's one provider registry and one AI call log, and builds them, with the cloud
// provider and the preferences bridge, the first time it is started. The start-up starts it on
// the main thread just before the MCP bring-up, which hands the registry to the tool modules;
// the settings window starts it (to no effect once started) before it reads the registry.
//
//   auto lifecycle = LocalAILifecycle::make(environment);  // the composition root's one
//   lifecycle->start();
//   auto registry = lifecycle->providers();
//
// Built only through make(): the Local AI tab's snapshots hold it weakly, so one still running
// after the root has gone finds no lifecycle rather than a freed one.
class LocalAILifecycle : public std::enable_shared_from_this<LocalAILifecycle> {
  struct Key {};

 public:
  // What the layer is wired to: the preferences over the standard defaults, the account's
  // bearer, the checklist web service's base, the platform HTTP client, the live probe and the
  // Ollama session it shares with the providers, shellLog and the task pool in the agent; tests
  // give their own.
  struct Environment {
    // The user's per-task picks and cloud switch, read afresh at every question.
    std::function<std::shared_ptr<const localai::AIPreferencesProviding>()> preferences;
    // The signed-in user's access token for the cloud AI, or nothing. Blocking.
    platform::BearerFunction bearer;
    // The web service that hosts the cloud AI: an https origin (loopback http in tests).
    std::string cloudBase;
    platform::SendFunction send;
    localai::LocalAIProviders::ProbeFunction probe;
    // The session of the registry's Ollama providers (OllamaLoopback::makeSession()), the one the
    // live probe uses too.
    platform::SendFunction ollamaSession;
    // The port of the user's Ollama server on 127.0.0.1 (QUORLIN_OLLAMA_PORT, read at start).
    std::uint16_t ollamaPort = 11434;
    platform::LogFunction log;
    platform::Now now = platform::systemNow;
    // Runs the first probe away from the calling thread, which never waits for it; the task it
    // gives back is what stop() cancels and waits for.
    std::function<platform::Task(std::function<void()>)> runInBackground;
  };

  static constexpr std::int64_t callLogCapacity = 10;
  static constexpr double cloudTimeoutSeconds = 120.0;
  // A cancelled probe lets go of its request at once and asks no further model; this bounds the
  // wait for one that does not.
  static constexpr std::chrono::milliseconds stopWait{5000};

  static std::shared_ptr<LocalAILifecycle> make(Environment environment);
  // For make() only.
  LocalAILifecycle(Key, Environment environment);
  LocalAILifecycle(const LocalAILifecycle&) = delete;
  LocalAILifecycle& operator=(const LocalAILifecycle&) = delete;

  // The first call builds the log (10 records), the cloud provider ("cloud_fallback", 120 s),
  // the preferences and the registry, starts the first probe in the background, and logs
  // "localai: lifecycle started (probes on demand)". It returns without waiting for the probe.
  // Every later call does nothing, and so does a call after stop(). Never throws.
  void start();
  // Cancels the first probe if it still runs and waits for it (at most stopWait, then logs
  // "localai: first probe still running at stop"), so nothing of the layer runs once the agent
  // has stopped. The registry stays readable.
  void stop();

  // Empty before the first start().
  std::shared_ptr<localai::LocalAIProviders> providers() const;
  // The Local AI tab's snapshots over this lifecycle: each one starts it on the main thread (to
  // no effect once started; waiting at most 10 s for the main thread) and probes its registry;
  // once the lifecycle has gone they are empty.
  std::shared_ptr<localai::RegistryLocalAITabProviders> tabProviders();
  std::shared_ptr<localai::AICallLog> log() const;

 private:
  const Environment environment_;
  mutable std::mutex mutex_;
  std::shared_ptr<localai::LocalAIProviders> providers_;
  std::shared_ptr<localai::AICallLog> log_;
  platform::Task firstProbe_;
  bool stopped_ = false;
};

}  // namespace quorlin::app
