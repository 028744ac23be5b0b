#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "QuorlinAgent/platform/Clock.h"
#include "QuorlinAgent/recents/RecentEntryRow.h"
#include "QuorlinAgent/store/AgentStore.h"
#include "QuorlinAgent/store/StoreNotifications.h"

namespace quorlin::recents {

// The queries over the table recents. A small value over the shared store: copy it freely and
// use it from any thread; every call is synchronous on the calling thread.
//
// Each write is one transaction on the store's writer; the user's recents channel
// ("com.quorlin.store.recents.<user>.changed") is posted on the calling thread after the commit,
// so a listener that reloads on it sees the change, and never when the write fails. Database
// errors are thrown unchanged.
//
//   RecentsQueries recents(store, notify);
//   recents.touch("user-1", "gravellion", "42", now);
//   auto newest = recents.list("user-1", 20);
class RecentsQueries {
 public:
  using Notify = std::function<void(const store::StoreScope&)>;

  // `notify` posts a store change notification: the agent gives StoreNotifications::post over
  // its cross-process centre. Left empty (readers, tests), writes post nothing.
  explicit RecentsQueries(store::AgentStore store, Notify notify = {});

  const store::AgentStore& store() const noexcept { return store_; }

  // The user's rows, newest opened_at first (no second key: equal times come in any order), at
  // most `limit` of them. The limit goes to SQLite unchanged: 0 gives none, a negative limit
  // every row. One read; posts nothing.
  std::vector<RecentEntryRow> list(const std::string& userID, std::int64_t limit) const;

  // Inserts the row, or moves the opened_at of the user's row for that product and item to `at`
  // (later or earlier), keeping its rowid. Posts the user's channel.
  void touch(const std::string& userID, const std::string& app, const std::string& entityID, platform::Date at) const;

  // Deletes every row of the user; posts the user's channel also when there was none.
  void clear(const std::string& userID) const;

 private:
  void notify(const std::string& userID) const;

  store::AgentStore store_;
  Notify notify_;
};

}  // namespace quorlin::recents
