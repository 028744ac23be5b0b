#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/platform/Clock.h"
#include "QuorlinAgent/platform/Log.h"
#include "QuorlinAgent/platform/ObserverTable.h"
#include "QuorlinAgent/platform/Subscription.h"
#include "QuorlinAgent/recents/QuorlinApp.h"
#include "QuorlinAgent/recents/RecentItem.h"
#include "QuorlinAgent/recents/RecentsBucket.h"
#include "QuorlinAgent/recents/RecentsHydrator.h"
#include "QuorlinAgent/recents/RecentsQueries.h"

namespace quorlin::recents {

// The model behind the recents section of the tray panel: the signed-in user's recent sheets
// and projects (up to 50, hydrated with their titles), a product filter, and the day groups.
// It follows sign-in changes and the store changes of the current user's recents channel, and
// of no other user.
//
// Threading: built, used and destroyed on the main thread (MainExecutor). Notifications reach
// it through jobs posted to the main thread that hold it weakly, so a late one finds no model
// and does nothing; reloads asked for while one is already queued are merged into it.
//
//   auto model = RecentsViewModel::make(recents, hydrator);
//   auto subscription = model->observe(RecentsViewModel::kItems, [&] { redraw(model->groups()); });
//   model->reload();
class RecentsViewModel : public std::enable_shared_from_this<RecentsViewModel> {
 public:
  // Names of the observed properties; observers run on the main thread, only on a change.
  static constexpr const char* kItems = "items";
  static constexpr const char* kAppFilter = "appFilter";
  static constexpr const char* kCurrentUserID = "currentUserID";

  using UserIDProvider = std::function<std::optional<std::string>()>;
  // Where the model listens. defaultChannels() are the store's cross-process notifications and
  // the in-process sign-in notification; tests give their own.
  struct Channels {
    std::function<platform::Subscription(const store::StoreScope&, std::function<void()>)> observeStore;
    std::function<platform::Subscription(std::function<void()>)> observeAuthChanges;
  };
  static Channels defaultChannels();

  // Sets the user from `userIDProvider` (the signed-in user's "sub", nothing when signed out), then starts observing
  // sign-in changes and the user's store channel. Loads nothing: the owner calls reload().
  static std::shared_ptr<RecentsViewModel> make(RecentsQueries recents, RecentsHydrator hydrator,
                                                UserIDProvider userIDProvider, Channels channels = defaultChannels(),
                                                platform::LogFunction log = platform::shellLogFunction());
  ~RecentsViewModel();
  RecentsViewModel(const RecentsViewModel&) = delete;
  RecentsViewModel& operator=(const RecentsViewModel&) = delete;

  // Reads the user's 50 newest rows and hydrates them; signed out, an empty list without any
  // database access. A failure logs "RecentsViewModel.reload failed: <description>" and leaves
  // the list empty. Synchronous on the main thread.
  void reload();

  const std::vector<RecentItem>& items() const { return items_; }
  const std::optional<QuorlinApp>& appFilter() const { return appFilter_; }
  void setAppFilter(std::optional<QuorlinApp> filter);
  const std::optional<std::string>& currentUserID() const { return currentUserID_; }
  const RecentsQueries& recents() const { return recents_; }
  // Whether the model listens to a store channel (only while someone is signed in).
  bool isObservingStore() const { return storeObserver_.has_value(); }

  // The items of the filter's product (both without a filter) grouped by day; computed at
  // every call from the current time.
  std::vector<RecentsBucket::Group> groups() const;
  std::vector<RecentsBucket::Group> groups(platform::Date now) const;

  // Runs `handler` after each change of the named property.
  [[nodiscard]] platform::Subscription observe(const std::string& property, std::function<void()> handler);

 private:
  RecentsViewModel(RecentsQueries recents, RecentsHydrator hydrator, UserIDProvider userIDProvider, Channels channels,
                   platform::LogFunction log);
  void observeAuthChanges();
  void observeStore();
  // Queues a reload on the main thread unless one is queued already.
  void requestReload();
  void setItems(std::vector<RecentItem> items);
  void setCurrentUserID(std::optional<std::string> userID);

  std::vector<RecentItem> items_;
  std::optional<QuorlinApp> appFilter_;
  std::optional<std::string> currentUserID_;
  RecentsQueries recents_;
  RecentsHydrator hydrator_;
  UserIDProvider userIDProvider_;
  Channels channels_;
  platform::LogFunction log_;
  std::optional<platform::Subscription> storeObserver_;
  platform::Subscription authObserver_;
  std::shared_ptr<platform::ObserverTable> observers_ = std::make_shared<platform::ObserverTable>();
  bool reloadQueued_ = false;
};

}  // namespace quorlin::recents
