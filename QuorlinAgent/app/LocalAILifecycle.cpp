#include "QuorlinAgent/app/LocalAILifecycle.h"

#include "QuorlinAgent/account/AuthSession.h"
#include "QuorlinAgent/app/AgentPreferencesAIBridge.h"
#include "QuorlinAgent/localai/CloudFallbackProvider.h"
#include "QuorlinAgent/platform/Config.h"
#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/platform/Tasks.h"

namespace quorlin::app {

LocalAILifecycle::Environment LocalAILifecycle::productionEnvironment() {
  Environment environment;
  environment.preferences = [] { return std::make_shared<AgentPreferencesAIBridge>(platform::Defaults::standard()); };
  environment.bearer = account::AuthSession::shared().bearer();
  environment.cloudBase = platform::Config::gravellionBase();
  environment.send = platform::makeCurlSend();
  environment.probe = localai::LocalAIProviders::liveProbe;
  environment.log = platform::shellLogFunction();
  environment.runInBackground = [](std::function<void()> job) {
    platform::TaskPool::shared().spawnDetached([job = std::move(job)](std::stop_token) { job(); });
  };
  return environment;
}

LocalAILifecycle& LocalAILifecycle::shared() {
  static LocalAILifecycle lifecycle(productionEnvironment());
  return lifecycle;
}

LocalAILifecycle::LocalAILifecycle(Environment environment) : environment_(std::move(environment)) {}

void LocalAILifecycle::start() {
  std::shared_ptr<localai::LocalAIProviders> registry;
  {
    std::lock_guard lock(mutex_);
    if (providers_) return;
    auto log = std::make_shared<localai::AICallLog>(callLogCapacity, environment_.log);
    auto cloud = std::make_shared<localai::CloudFallbackProvider>(environment_.bearer, environment_.cloudBase,
                                                                  environment_.send, cloudTimeoutSeconds);
    registry = std::make_shared<localai::LocalAIProviders>(environment_.preferences(), cloud, log,
                                                           environment_.probe, environment_.now);
    log_ = log;
    providers_ = registry;
  }
  // The first probe of this machine; until it ends the registry answers from its empty snapshot
  // and a call that comes first probes for itself.
  environment_.runInBackground([registry] { registry->refresh(); });
  if (environment_.log) environment_.log("localai: lifecycle started (probes on demand)");
}

std::shared_ptr<localai::LocalAIProviders> LocalAILifecycle::providers() const {
  std::lock_guard lock(mutex_);
  return providers_;
}

std::shared_ptr<localai::AICallLog> LocalAILifecycle::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

}  // namespace quorlin::app
