/*
 * Keeps per-product install phases and installed flags on the main thread and runs installations
 * on the shared task pool. install marks the product as downloading at once and hands the request
 * to the AppInstaller on a detached task. Each reported phase and the final outcome are posted
 * back through the main executor, where update stores them and notifies kPhase observers. Success
 * sets installed and returns to idle after afterDoneDelay; failure leaves the failed phase.
 */
#include "QuorlinAgent/apps/InstallState.h"

#include "QuorlinAgent/apps/AppLinks.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "QuorlinAgent/platform/Tasks.h"

namespace quorlin::apps {
namespace {

constexpr std::chrono::milliseconds kDoneShownFor{1200};

}  // namespace

std::shared_ptr<InstallState> InstallState::make(const UpdateConfiguration& configuration) {
  Dependencies dependencies;
  dependencies.installer = std::make_shared<AppInstaller>(configuration);
  dependencies.isInstalled = [](UpdatableApp product) { return AppLinks::isInstalled(product); };
  // The wait receives the task's stop token; the callback is posted to the main thread whenever
  // sleepFor returns.
  dependencies.afterDoneDelay = [](std::function<void()> then) {
    platform::TaskPool::shared().spawnDetached([then = std::move(then)](std::stop_token stop) {
      platform::sleepFor(kDoneShownFor, stop);
      platform::MainExecutor::shared().post(then);
    });
  };
  return make(std::move(dependencies));
}

std::shared_ptr<InstallState> InstallState::make(Dependencies dependencies) {
  // new rather than make_shared because the constructor is private; shared ownership is what lets
  // install use weak_from_this.
  return std::shared_ptr<InstallState>(new InstallState(std::move(dependencies)));
}

InstallState::InstallState(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}

platform::Subscription InstallState::observe(const std::string& property, std::function<void()> handler) {
  return observers_->add(property, std::move(handler));
}

std::string InstallState::downloadURL(const std::string& base, UpdatableApp product) {
  std::string url = base;
  // Example: the bases "srv" and "srv/" both give "srv/api/v1/download/" followed by the raw
  // value; an empty base gives a leading slash.
  if (url.empty() || url.back() != '/') url += '/';
  return url + "api/v1/download/" + std::string(rawValue(product));
}

void InstallState::refreshInstalled() {
  for (auto product : kProducts) {
    installed_[product] = dependencies_.isInstalled(product);
    observers_->deliver(kInstalled);
  }
}

InstallPhase InstallState::phaseOf(UpdatableApp product) const {
  auto found = phase_.find(product);
  // A product that was never updated reads as idle.
  return found == phase_.end() ? InstallPhase::idle() : found->second;
}

bool InstallState::isBusy(UpdatableApp product) const { return phaseOf(product).isBusy(); }

std::optional<std::string> InstallState::statusText(UpdatableApp product) const { return phaseOf(product).label(); }

std::optional<double> InstallState::progress(UpdatableApp product) const {
  auto phase = phaseOf(product);
  if (phase.kind != InstallPhase::Kind::downloading) return std::nullopt;
  return phase.fraction;
}

void InstallState::update(UpdatableApp product, const InstallPhase& phase) {
  phase_[product] = phase;
  observers_->deliver(kPhase);
}

void InstallState::install(UpdatableApp product) {
  if (product == UpdatableApp::agent || isBusy(product)) return;
  // Set before the task starts, so a second call in the meantime sees the product busy and
  // returns.
  update(product, InstallPhase::downloading(0));

  AppInstaller::Request request;
  request.app = product;
  request.url = downloadURL(dependencies_.installer->downloadsBase(), product);
  request.appName = std::string(defaultBundleFileName(product));
  request.scratchName = std::string(rawValue(product));
  // The task and its posts hold only a weak reference: if the state has gone by then, the reports
  // are dropped.
  std::weak_ptr<InstallState> weak = weak_from_this();
  auto installer = dependencies_.installer;
  platform::TaskPool::shared().spawnDetached([weak, installer, request, product](std::stop_token) {
    auto progress = [weak, product](const InstallPhase& phase) {
      platform::MainExecutor::shared().post([weak, product, phase] {
        if (auto self = weak.lock()) self->update(product, phase);
      });
    };
    std::optional<std::string> failure;
    try {
      installer->install(request, progress);
    } catch (...) {
      // Any exception becomes the failed phase's text, not only installer errors.
      failure = platform::describe(std::current_exception());
    }
    // Queued after all of this task's progress posts, so the outcome arrives last.
    platform::MainExecutor::shared().post([weak, product, failure] {
      auto self = weak.lock();
      if (!self) return;
      if (failure) return self->update(product, InstallPhase::failed(*failure));
      self->installed_[product] = true;
      self->observers_->deliver(kInstalled);
      self->dependencies_.afterDoneDelay([weak, product] {
        if (auto self = weak.lock()) self->update(product, InstallPhase::idle());
      });
    });
  });
}

}  // namespace quorlin::apps
