/*
 * Keeps the signed-in user's recent items in step with sign-in and store changes, on the main
 * thread. make reads the user and subscribes to auth changes and to that user's store scope. An
 * auth change updates the user, subscribes again and reloads, while a store change queues one
 * merged reload. reload lists and hydrates up to kListLimit rows, and each setter delivers its
 * property name to the shared observer table only when the value changes.
 */
#include "QuorlinAgent/recents/RecentsViewModel.h"

#include "QuorlinAgent/account/AuthAccountEpoch.h"
#include "QuorlinAgent/account/CurrentUser.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "QuorlinAgent/platform/NotificationCenter.h"
#include "QuorlinAgent/store/StoreNotifications.h"

namespace quorlin::recents {
namespace {

constexpr std::int64_t kListLimit = 50;

}  // namespace

RecentsViewModel::Channels RecentsViewModel::defaultChannels() {
  Channels channels;
  channels.observeStore = [](const store::StoreScope& scope, std::function<void()> handler) {
    auto observer = store::StoreNotifications::observe(scope, std::move(handler));
    // The returned subscription cancels the store observer when it ends.
    return platform::Subscription([observer] { store::StoreNotifications::cancel(observer); });
  };
  channels.observeAuthChanges = [](std::function<void()> handler) {
    return platform::NotificationCenter::shared().observe(account::kAuthChangedNotification, std::move(handler));
  };
  return channels;
}

std::shared_ptr<RecentsViewModel> RecentsViewModel::make(RecentsQueries recents, RecentsHydrator hydrator,
                                                         UserIDProvider userIDProvider, Channels channels,
                                                         platform::LogFunction log) {
  std::shared_ptr<RecentsViewModel> model(new RecentsViewModel(
      std::move(recents), std::move(hydrator), std::move(userIDProvider), std::move(channels), std::move(log)));
  // The user is set directly rather than through setCurrentUserID, so nothing is delivered while
  // the model is being built. The subscriptions need weak_from_this, which works only once the
  // shared_ptr owns the model.
  model->currentUserID_ = model->userIDProvider_();
  model->observeAuthChanges();
  model->observeStore();
  return model;
}

RecentsViewModel::RecentsViewModel(RecentsQueries recents, RecentsHydrator hydrator, UserIDProvider userIDProvider,
                                   Channels channels, platform::LogFunction log)
    : recents_(std::move(recents)),
      hydrator_(std::move(hydrator)),
      userIDProvider_(std::move(userIDProvider)),
      channels_(std::move(channels)),
      log_(std::move(log)) {}

// The subscriptions end with their members: no new delivery reaches a model being destroyed.
RecentsViewModel::~RecentsViewModel() = default;

void RecentsViewModel::observeAuthChanges() {
  std::weak_ptr<RecentsViewModel> weak = weak_from_this();
  // Posted from whichever thread signed in or out; the work hops to the main thread.
  authObserver_ = channels_.observeAuthChanges([weak] {
    platform::MainExecutor::shared().post([weak] {
      auto model = weak.lock();
      if (!model) return;
      model->setCurrentUserID(model->userIDProvider_());
      // This subscribes again even when the user did not change, and always reloads, so a sign-out
      // empties the items.
      model->observeStore();
      model->reload();
    });
  });
}

void RecentsViewModel::observeStore() {
  // The old subscription ends first, so the previous user's channel stops before a new one begins;
  // when signed out, none remains.
  storeObserver_.reset();
  if (!currentUserID_) return;
  std::weak_ptr<RecentsViewModel> weak = weak_from_this();
  storeObserver_ = channels_.observeStore(store::StoreScope::recents(*currentUserID_), [weak] {
    if (auto model = weak.lock()) model->requestReload();
  });
}

void RecentsViewModel::requestReload() {
  if (reloadQueued_) return;
  // The flag is set before posting and cleared before the reload runs, so a change that arrives
  // during the reload queues another one.
  reloadQueued_ = true;
  std::weak_ptr<RecentsViewModel> weak = weak_from_this();
  platform::MainExecutor::shared().post([weak] {
    auto model = weak.lock();
    if (!model) return;
    model->reloadQueued_ = false;
    model->reload();
  });
}

void RecentsViewModel::reload() {
  if (!currentUserID_) {
    setItems({});
    return;
  }
  try {
    // Any exception from listing or hydrating empties the list; observers see kItems only if the
    // list was not already empty.
    setItems(hydrator_.hydrate(recents_.list(*currentUserID_, kListLimit)));
  } catch (...) {
    log_("RecentsViewModel.reload failed: " + platform::describe(std::current_exception()));
    setItems({});
  }
}

void RecentsViewModel::setItems(std::vector<RecentItem> items) {
  // Equal items deliver nothing, so repeated reloads with no change cause no redraw.
  if (items == items_) return;
  items_ = std::move(items);
  observers_->deliver(kItems);
}

void RecentsViewModel::setAppFilter(std::optional<QuorlinApp> filter) {
  if (filter == appFilter_) return;
  appFilter_ = filter;
  observers_->deliver(kAppFilter);
}

void RecentsViewModel::setCurrentUserID(std::optional<std::string> userID) {
  if (userID == currentUserID_) return;
  currentUserID_ = std::move(userID);
  observers_->deliver(kCurrentUserID);
}

std::vector<RecentsBucket::Group> RecentsViewModel::groups() const { return groups(platform::systemNow()); }

std::vector<RecentsBucket::Group> RecentsViewModel::groups(platform::Date now) const {
  std::vector<RecentItem> shown;
  for (const auto& item : items_) {
    // For example, with the filter on Lumtara only Lumtara items reach RecentsBucket::group; with
    // no filter, all of them do.
    if (!appFilter_ || item.app == *appFilter_) shown.push_back(item);
  }
  return RecentsBucket::group(shown, now);
}

platform::Subscription RecentsViewModel::observe(const std::string& property, std::function<void()> handler) {
  return observers_->add(property, std::move(handler));
}

}  // namespace quorlin::recents
