#include "QuorlinAgent/apps/UpdateHub.h"

#include <algorithm>
#include <future>

#include "QuorlinAgent/apps/UpdateNotifier.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/MainExecutor.h"

namespace quorlin::apps {
namespace {

// The results of one check's children, gathered as they finish.
struct Gathering {
  std::mutex mutex;
  std::vector<AppUpdateState> states;
  std::size_t remaining = 0;
};

std::int64_t integerAt(const platform::Defaults& defaults, const std::string& key) {
  auto value = defaults.value(key);
  if (!value || !value->is_number_integer()) return 0;
  return value->get<std::int64_t>();
}

}  // namespace

std::string updateSkipKey(UpdatableApp app) { return "updateSkip." + std::string(rawValue(app)); }
std::string updatePingKey(UpdatableApp app, std::int64_t build) {
  return "updatePing." + std::string(rawValue(app)) + "." + std::to_string(build);
}

std::shared_ptr<UpdateHub> UpdateHub::make(Dependencies dependencies) {
  return std::shared_ptr<UpdateHub>(new UpdateHub(std::move(dependencies)));
}

UpdateHub::UpdateHub(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}

UpdateHub::~UpdateHub() { autoCheckTask_.cancel(); }

bool UpdateHub::hasUpdateAvailable() const {
  return std::any_of(states_.begin(), states_.end(),
                     [](const AppUpdateState& state) { return state.status.kind == UpdateStatus::Kind::available; });
}

platform::Subscription UpdateHub::observe(const std::string& property, std::function<void()> handler) {
  return observers_->add(property, std::move(handler));
}

AppUpdateState UpdateHub::check(const InstalledAppInfo& info) const {
  AppUpdateState state{info.app, info.shortVersion, {}};
  AppcastItem item;
  try {
    item = dependencies_.feed.latest(dependencies_.feedURL(info.app));
  } catch (...) {
    state.status = {UpdateStatus::Kind::unknown, std::nullopt,
                    "Couldn\u2019t read the update feed: " + platform::describe(std::current_exception())};
    return state;
  }
  bool newer = info.distribution == AppDistribution::store ? compareVersions(item.shortVersion, info.shortVersion) == 1
                                                           : info.build < item.build;
  if (!newer) {
    state.status = {UpdateStatus::Kind::upToDate, std::nullopt};
  } else if (info.app == UpdatableApp::agent && info.distribution == AppDistribution::direct && !item.enclosureURL) {
    // The agent installs from the entry's download address; an entry without one would offer an
    // update that nothing can install.
    if (dependencies_.log)
      dependencies_.log("[UpdateHub] the agent's feed entry " + item.shortVersion + " (" + std::to_string(item.build) +
                        ") has no download address");
    state.status = {UpdateStatus::Kind::unknown, std::nullopt,
                    "The feed\u2019s entry for " + item.shortVersion + " gives no download address."};
  } else {
    auto kind = info.distribution == AppDistribution::store ? UpdateStatus::Kind::availableInStore
                                                            : UpdateStatus::Kind::available;
    state.status = {kind, std::move(item)};
  }
  return state;
}

void UpdateHub::checkAll(std::function<void()> finished) {
  setChecking(true);
  auto installed = dependencies_.installed ? dependencies_.installed() : std::vector<InstalledAppInfo>{};
  auto gathering = std::make_shared<Gathering>();
  gathering->remaining = installed.size();
  auto self = shared_from_this();
  // Runs on the main thread once every child has answered: a check in flight keeps the hub.
  auto complete = [self, gathering, finished = std::move(finished)] {
    auto states = std::move(gathering->states);
    std::sort(states.begin(), states.end(),
              [](const AppUpdateState& a, const AppUpdateState& b) { return position(a.app) < position(b.app); });
    for (auto& state : states) state = self->applySkipRule(std::move(state));
    self->publishStates(std::move(states));
    self->notifyNewUpdates();
    self->setChecking(false);
    if (finished) finished();
  };
  if (installed.empty()) {
    platform::MainExecutor::shared().post(std::move(complete));
    return;
  }
  auto shared = std::make_shared<decltype(complete)>(std::move(complete));
  for (auto& info : installed) {
    platform::TaskPool::shared().spawn([self, gathering, shared, info](std::stop_token) {
      auto state = self->check(info);
      bool last = false;
      {
        std::lock_guard guard(gathering->mutex);
        gathering->states.push_back(std::move(state));
        last = --gathering->remaining == 0;
      }
      if (last) platform::MainExecutor::shared().post([shared] { (*shared)(); });
    });
  }
}

AppUpdateState UpdateHub::applySkipRule(AppUpdateState state) {
  if (state.status.kind != UpdateStatus::Kind::available || !state.status.item) return state;
  auto key = updateSkipKey(state.app);
  auto skipped = integerAt(*dependencies_.defaults, key);
  auto build = state.status.item->build;
  if (skipped == build) {
    state.status = {UpdateStatus::Kind::upToDate, std::nullopt};
  } else if (skipped != 0 && skipped < build) {
    try {
      dependencies_.defaults->remove(key);
    } catch (...) {
      // An unwritable defaults file leaves the old skip in place; the state is right either way.
    }
  }
  return state;
}

void UpdateHub::skip(UpdatableApp app, std::int64_t build) {
  try {
    dependencies_.defaults->set(updateSkipKey(app), build);
  } catch (...) {
    // Without a defaults file the skip cannot outlive this run; the states below still show it
    // only if it was written, so nothing claims more than was kept.
  }
  std::vector<AppUpdateState> states;
  for (auto state : states_) states.push_back(applySkipRule(std::move(state)));
  publishStates(std::move(states));
}

void UpdateHub::notifyNewUpdates() {
  for (const auto& state : states_) {
    if (state.status.kind != UpdateStatus::Kind::available || !state.status.item) continue;
    auto key = updatePingKey(state.app, state.status.item->build);
    if (dependencies_.defaults->boolValue(key)) continue;
    try {
      dependencies_.defaults->set(key, true);
    } catch (...) {
      // A build that cannot be marked is not announced: announcing it would repeat every check.
      continue;
    }
    if (dependencies_.notify) dependencies_.notify(state.app, *state.status.item);
  }
}

void UpdateHub::publishStates(std::vector<AppUpdateState> states) {
  states_ = std::move(states);
  observers_->deliver(kStates);
}

void UpdateHub::setChecking(bool checking) {
  if (isChecking_ == checking) return;
  isChecking_ = checking;
  observers_->deliver(kIsChecking);
}

void UpdateHub::startAutoCheck(std::chrono::steady_clock::duration interval) {
  autoCheckTask_.cancel();
  std::weak_ptr<UpdateHub> weak = weak_from_this();
  auto sleep = dependencies_.sleep;
  autoCheckTask_ = platform::TaskPool::shared().spawnDetached([weak, interval, sleep](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto ended = std::make_shared<std::promise<void>>();
      auto endedFuture = ended->get_future();
      platform::MainExecutor::shared().post([weak, ended, stop] {
        auto hub = weak.lock();
        if (!hub || stop.stop_requested()) return ended->set_value();
        hub->checkAll([ended] { ended->set_value(); });
      });
      // The check ends on the main thread; the loop waits for it, or for its own cancellation.
      while (endedFuture.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
        if (stop.stop_requested()) return;
      if (weak.expired()) return;
      sleep(interval, stop);
    }
  });
}

void UpdateHub::stopAutoCheck() {
  autoCheckTask_.cancel();
  // The loop sees its cancellation within one of its 50 ms looks; once it has returned it posts
  // nothing more to the main thread, which its owner may then replace or end.
  if (autoCheckTask_.valid()) autoCheckTask_.waitFor(std::chrono::seconds(5));
}

}  // namespace quorlin::apps
