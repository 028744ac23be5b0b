/*
 * Builds the local-AI provider registry and call log once, starts a first probe in the background,
 * and lets stop() cancel that probe with a bounded wait. tabProviders() hands out a fetcher that
 * holds the lifecycle weakly and runs start() on the main thread before it reads the registry. The
 * mutex guards providers_, log_, firstProbe_ and stopped_, which start(), stop() and the getters
 * share across threads.
 */
#include "QuorlinAgent/app/LocalAILifecycle.h"

#include <chrono>
#include <future>
#include <utility>

#include "QuorlinAgent/app/AgentPreferencesAIBridge.h"
#include "QuorlinAgent/localai/CloudFallbackProvider.h"
#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "QuorlinAgent/platform/Tasks.h"

namespace quorlin::app {
namespace {

// The main thread answers at once unless it is busy with a bring-up.
constexpr auto kMainThreadWait = std::chrono::seconds(10);

}  // namespace

std::shared_ptr<LocalAILifecycle> LocalAILifecycle::make(Environment environment) {
  return std::make_shared<LocalAILifecycle>(Key{}, std::move(environment));
}

LocalAILifecycle::LocalAILifecycle(Key, Environment environment) : environment_(std::move(environment)) {}

void LocalAILifecycle::start() {
  // Held throughout, so a stop() on another thread finds the first probe's task once it exists.
  std::lock_guard lock(mutex_);
  // Either an earlier start built the registry or stop() has run; both make this call a no-op, so
  // a stop before any start means the registry is never built.
  if (providers_ || stopped_) return;
  log_ = std::make_shared<localai::AICallLog>(callLogCapacity, environment_.log);
  auto cloud = std::make_shared<localai::CloudFallbackProvider>(environment_.bearer, environment_.cloudBase,
                                                                environment_.send, cloudTimeoutSeconds);
  providers_ = std::make_shared<localai::LocalAIProviders>(environment_.preferences(), cloud, log_, environment_.probe,
                                                           environment_.ollamaSession, environment_.ollamaPort,
                                                           environment_.now);
  // The first probe of this machine; until it ends the registry answers from its empty snapshot
  // and a call that comes first probes for itself.
  firstProbe_ = environment_.runInBackground([registry = providers_] { registry->refresh(); });
  if (environment_.log) environment_.log("localai: lifecycle started (probes on demand)");
}

void LocalAILifecycle::stop() {
  platform::Task probe;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    // The task is taken out under the lock but cancelled and awaited outside it, so start(),
    // providers() and log() are not held up for up to stopWait; the exchange leaves firstProbe_
    // empty, so a second stop() returns at once.
    probe = std::exchange(firstProbe_, {});
  }
  // Without a start there is no task, and there is nothing to cancel or wait for.
  if (!probe.valid()) return;
  probe.cancel();
  if (!probe.waitFor(stopWait) && environment_.log) environment_.log("localai: first probe still running at stop");
}

std::shared_ptr<localai::LocalAIProviders> LocalAILifecycle::providers() const {
  std::lock_guard lock(mutex_);
  return providers_;
}

std::shared_ptr<localai::RegistryLocalAITabProviders> LocalAILifecycle::tabProviders() {
  return std::make_shared<localai::RegistryLocalAITabProviders>(
      [weak = weak_from_this()]() -> std::shared_ptr<localai::LocalAIProviders> {
        auto self = weak.lock();
        if (!self) return nullptr;
        auto& main = platform::MainExecutor::shared();
        // On the main thread start() runs directly: a job posted to the main thread and then
        // waited on from it could not run until the wait had timed out.
        if (main.isMainThread()) {
          self->start();
          return self->providers();
        }
        auto started = std::make_shared<std::promise<void>>();
        auto done = started->get_future();
        main.post([weak, started] {
          if (auto alive = weak.lock()) alive->start();
          // The promise is fulfilled even when the lifecycle has gone, so the waiting thread is
          // released at once rather than after the full timeout.
          started->set_value();
        });
        // The wait's outcome is not checked: after a timeout providers() may still be empty, and
        // the caller receives that null.
        done.wait_for(kMainThreadWait);
        return self->providers();
      },
      environment_.now);
}

std::shared_ptr<localai::AICallLog> LocalAILifecycle::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

}  // namespace quorlin::app
