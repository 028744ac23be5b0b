/*
 * Backs the revert section: the rows of installed applications, up to two older releases per
 * application from its feed, and confirmed reverts handed to the owned RevertManager. Row changes,
 * fetched options and the manager's kPhase notifications all reach observers as the single
 * kChanged property. load publishes the rows at once and the options after one background pass
 * over every feed.
 */
#include "QuorlinAgent/apps/RevertSectionModel.h"

#include "QuorlinAgent/platform/MainExecutor.h"

namespace quorlin::apps {

std::shared_ptr<RevertSectionModel> RevertSectionModel::make(std::shared_ptr<UpdateHub> hub) {
  Dependencies dependencies;
  dependencies.manager = RevertManager::make(std::move(hub));
  dependencies.installed = [] { return installedApps(); };
  dependencies.transport = AppcastFeed::defaultTransport();
  dependencies.feedURL = [](UpdatableApp app) { return appcastURL(app); };
  return make(std::move(dependencies));
}

std::shared_ptr<RevertSectionModel> RevertSectionModel::make(Dependencies dependencies) {
  auto model = std::shared_ptr<RevertSectionModel>(new RevertSectionModel(std::move(dependencies)));
  std::weak_ptr<RevertSectionModel> weak = model;
  // The handler holds the model weakly, since the manager, owned by the model, keeps this handler.
  model->phaseSubscription_ = model->dependencies_.manager->observe(RevertManager::kPhase, [weak] {
    if (auto self = weak.lock()) self->observers_.changed(kChanged);
  });
  return model;
}

RevertSectionModel::RevertSectionModel(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}

platform::Subscription RevertSectionModel::observe(std::function<void()> handler) {
  return observers_.observe(kChanged, std::move(handler));
}

std::vector<AppcastItem> RevertSectionModel::optionsFrom(const FeedResponse& response) {
  // A missing status counts as success; otherwise only 200–299 pass, so e.g. a 404 offers nothing.
  if (response.status && (*response.status < 200 || *response.status > 299)) return {};
  std::vector<AppcastItem> items;
  try {
    // The first item is the current release; reading at most three leaves at most two older ones.
    // A throw here means the body did not parse, and it offers nothing.
    items = AppcastFeed::parse(response.body, 3);
  } catch (...) {
    return {};
  }
  // E.g. three items give the second and third; one or none give an empty list.
  if (items.size() <= 1) return {};
  return {items.begin() + 1, items.end()};
}

void RevertSectionModel::load() {
  installed_ = dependencies_.installed();
  observers_.changed(kChanged);
  std::vector<UpdatableApp> apps;
  for (const auto& info : installed_) apps.push_back(info.app);
  std::weak_ptr<RevertSectionModel> weak = weak_from_this();
  // Feeds are read in row order on one background job. A throw for one application gives it an
  // empty list without stopping the others.
  dependencies_.background([weak, apps, transport = dependencies_.transport, feedURL = dependencies_.feedURL] {
    std::map<UpdatableApp, std::vector<AppcastItem>> found;
    for (UpdatableApp app : apps) {
      try {
        found[app] = optionsFrom(transport(feedURL(app)));
      } catch (...) {
        found[app] = {};
      }
    }
    // The whole map replaces options_ in one post, so the section changes once; a model already
    // gone drops it.
    platform::MainExecutor::shared().post([weak, found = std::move(found)] {
      if (auto self = weak.lock()) {
        self->options_ = found;
        self->observers_.changed(kChanged);
      }
    });
  });
}

std::vector<AppcastItem> RevertSectionModel::options(UpdatableApp app) const {
  auto found = options_.find(app);
  return found == options_.end() ? std::vector<AppcastItem>{} : found->second;
}

std::string RevertSectionModel::optionTitle(const AppcastItem& item) { return "Revert to " + item.shortVersion; }

std::string RevertSectionModel::confirmTitle(UpdatableApp app, const AppcastItem& item) {
  return "Revert " + std::string(displayName(app)) + " to " + item.shortVersion + "?";
}

void RevertSectionModel::revertConfirmed(UpdatableApp app, const AppcastItem& item) {
  std::optional<std::int64_t> skipBuild;
  for (const auto& info : installed_) {
    if (info.app == app) {
      // The installed row's build becomes the skip; an application with no row reverts without
      // one.
      skipBuild = info.build;
      break;
    }
  }
  dependencies_.manager->revert(app, item, skipBuild);
  // The rows show the version now on disk once the revert's phase comes to rest.
  std::weak_ptr<RevertSectionModel> weak = weak_from_this();
  // The subscription lives in a shared_ptr that its own handler captures, so it stays registered
  // after this returns, until the handler resets it.
  auto settled = std::make_shared<platform::Subscription>();
  *settled = dependencies_.manager->observe(RevertManager::kPhase, [weak, app, settled] {
    auto self = weak.lock();
    if (!self) return;
    auto phase = self->dependencies_.manager->phase().find(app);
    if (phase == self->dependencies_.manager->phase().end()) return;
    auto kind = phase->second.kind;
    // Downloading and other in-between phases are ignored; only a resting phase re-reads the rows.
    if (kind != InstallPhase::Kind::idle && kind != InstallPhase::Kind::done && kind != InstallPhase::Kind::failed)
      return;
    self->installed_ = self->dependencies_.installed();
    self->observers_.changed(kChanged);
    // Resetting ends this subscription, so the rows are re-read once per confirmed revert.
    settled->reset();
  });
}

}  // namespace quorlin::apps
