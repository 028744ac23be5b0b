#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "QuorlinAgent/gravellion/GravellionSheetRow.h"
#include "QuorlinAgent/platform/Clock.h"
#include "QuorlinAgent/store/AgentStore.h"
#include "QuorlinAgent/store/StoreNotifications.h"

namespace quorlin::gravellion {

// What gravellion_list_sheets shows of a row: no document, so listing never reads the
// (possibly large) data column.
struct GravellionSheetSummary {
  std::string id;
  std::string title;
  platform::Date updatedAt;
  bool operator==(const GravellionSheetSummary&) const = default;
};

// The agent's access to gravellion_sheets. A small value over the shared store; copy it freely
// and use it from any thread.
//
// Every write decides and changes inside one write transaction (BEGIN IMMEDIATE), so its check
// and its change see the same state, and posts the owner's store change notification only after
// the commit, never when it fails. Database errors are thrown unchanged.
class GravellionQueries {
 public:
  // Posts a store change notification: the agent gives StoreNotifications::post over its
  // cross-process centre. Left empty (readers, tests), writes post nothing.
  using Notify = std::function<void(const store::StoreScope&)>;

  explicit GravellionQueries(store::AgentStore store, platform::Now now = platform::systemNow, Notify notify = {});

  const store::AgentStore& store() const noexcept { return store_; }
  // The clock every write of these queries (and of the edits built on them) reads.
  platform::Date now() const { return now_(); }

  // Reads: one read transaction each, on the last committed state.

  // The row with this local id; no check of the owner.
  std::optional<GravellionSheetRow> get(const std::string& id) const;
  // The row with this local id; else, when the key reads as an integer (platform::decimalInteger), a row
  // whose remote_id is that integer; else nothing.
  std::optional<GravellionSheetRow> getByRemoteKey(const std::string& remoteKey) const;
  // The owner's rows, newest update first; rows updated at the same instant as they were written.
  std::vector<GravellionSheetRow> list(const std::string& ownerID) const;
  // The same rows as list() without their documents, read from the listing index alone.
  std::vector<GravellionSheetSummary> listSummaries(const std::string& ownerID) const;
  static constexpr const char* kListSummaries =
      "SELECT id, title, updated_at FROM gravellion_sheets WHERE owner_id = ? ORDER BY updated_at DESC, rowid";
  // The owner's rows edited after their last upload and not push-blocked, oldest update first
  // (ties as list()). The upload pass walks pendingPushQueue() instead.
  std::vector<GravellionSheetRow> pendingPush(const std::string& ownerID) const;
  // The same rows in the same order with their text left out: what an upload pass walks, reading
  // each sheet's text only when its turn comes, so that a pass holds one sheet at a time.
  std::vector<GravellionSheetRow> pendingPushQueue(const std::string& ownerID) const;

  // Writes.

  // Writes all nine columns over the row with the row's id, or inserts it. Notifies its owner.
  void upsert(const GravellionSheetRow& row) const;
  // Inserts the row when no row has its id; false (nothing written, no notification) when one
  // has. Notifies the owner when inserted.
  bool insert(const GravellionSheetRow& row) const;
  // For a clean row only: data = dataJSON, updatedAt = syncedAt = at, block cleared. Whether it
  // replaced the document; notifies the owner when it did.
  bool adoptServerData(const std::string& id, const std::string& dataJSON, platform::Date at) const;
  // Records an upload: syncedAt and remoteID set, block cleared, updatedAt untouched. No row:
  // nothing. Notifies the owner when a row was found.
  void markPushed(const std::string& id, std::int64_t remoteID, platform::Date syncedAt) const;
  // Stops uploads of the row until its next edit. No row: nothing. Posts no notification.
  void markPushBlocked(const std::string& id, platform::Date at) const;
  // Takes a sheet of the web service's list: inserts a metadata stub, or takes the listed title
  // and time over on a clean row. Whether anything changed; notifies `ownerID` when it did.
  bool mergeRemoteMetadata(const std::string& id, const std::string& ownerID, const std::string& title,
                           platform::Date remoteUpdatedAt) const;
  // Deletes the row; notifies the owner read before the delete.
  void remove(const std::string& id) const;

  // A read-modify-write of rows inside one write transaction, for changes that must not
  // interleave with another writer of the same row (an edit of a sheet's document, an import).
  // Rows saved through it notify their owners once the transaction has committed.
  class Transaction {
   public:
    std::optional<GravellionSheetRow> get(const std::string& id);
    void upsert(const GravellionSheetRow& row);
    // false when a row has the id already; nothing written then.
    bool insert(const GravellionSheetRow& row);
    platform::sqlite::Connection& connection() { return db_; }

   private:
    friend class GravellionQueries;
    explicit Transaction(platform::sqlite::Connection& db) : db_(db) {}
    platform::sqlite::Connection& db_;
    std::set<std::string> ownersToNotify_;
  };
  // Runs `body` in one write transaction; an exception of the body rolls everything back, posts
  // nothing and is passed on.
  void write(const std::function<void(Transaction&)>& body) const;

 private:
  void notify(const std::string& ownerID) const;

  store::AgentStore store_;
  platform::Now now_;
  Notify notify_;
};

}  // namespace quorlin::gravellion
