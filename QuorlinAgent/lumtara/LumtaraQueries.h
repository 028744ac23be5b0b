#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "QuorlinAgent/lumtara/LumtaraProjectMeta.h"
#include "QuorlinAgent/lumtara/LumtaraProjectRow.h"
#include "QuorlinAgent/platform/Clock.h"
#include "QuorlinAgent/store/AgentStore.h"
#include "QuorlinAgent/store/StoreNotifications.h"

namespace quorlin::lumtara {

// The agent's access to lumtara_projects. A small value over the shared store; copy it freely
// and use it from any thread. Every project id is taken in its canonical form (LumtaraID), so
// an upper-case UUID reaches the row stored in lower case; owner ids are used as given.
//
// A read is one read transaction on the last committed state. A write decides and changes
// inside one write transaction (BEGIN IMMEDIATE, so other processes on the file wait too) and
// posts the owner's store change notification after the commit only, never when it throws.
// Database errors are thrown unchanged; a failed write leaves the table as it was.
//
//   LumtaraQueries queries(store, platform::systemNow, notify);
//   if (auto row = queries.get(sceneID)) { row->title = "Night exterior"; queries.upsert(*row); }
class LumtaraQueries {
 public:
  using Notify = std::function<void(const store::StoreScope&)>;

  // `notify` posts a store change notification: the agent gives StoreNotifications::post over
  // its cross-process centre. Left empty (readers, tests), writes post nothing.
  explicit LumtaraQueries(store::AgentStore store, platform::Now now = platform::systemNow, Notify notify = {});

  const store::AgentStore& store() const noexcept { return store_; }
  // The clock of every time these queries (and the edits built on them) write.
  platform::Date now() const { return now_(); }

  // Reads.

  // The row under the canonical form of `id`, whatever its owner; nothing when there is none.
  std::optional<LumtaraProjectRow> get(const std::string& id) const;
  // The owner's projects, newest update first; `limit` applies only when above 0. Reads the
  // four list columns only. A row that does not decode fails the whole call.
  std::vector<LumtaraProjectMeta> listMetadata(const std::string& ownerID,
                                               std::optional<std::int64_t> limit = std::nullopt) const;
  // The owner's whole rows, newest update first.
  std::vector<LumtaraProjectRow> list(const std::string& ownerID) const;
  // The owner's rows waiting for upload, oldest update first: never synced or edited after the
  // sync, and not blocked at or after the last edit.
  std::vector<LumtaraProjectRow> pendingPush(const std::string& ownerID) const;

  // Writes.

  // Stores the whole row under the canonical form of its id: an update of every column, or an
  // insert when no row has that id. Throws LumtaraCheckpointRequest::QueueError::invalidRequest
  // (nothing written) when the owner's cloud-save data was erased. Notifies the row's owner.
  void upsert(const LumtaraProjectRow& row) const;

  // Takes a project of the web service's list. The stamp is the earlier of `remoteUpdatedAt` and
  // now, at store precision. Nothing happens (false) for an owner whose cloud-save data was
  // erased, for a row with local work not yet uploaded, and for a row already holding this
  // title and stamp; a missing row gets a stub (data "{}", no remote version); any other row
  // takes the title and the stamp as its update and sync times. Notifies `ownerID` when true.
  bool mergeRemoteMetadata(const std::string& id, const std::string& ownerID, const std::string& title,
                           platform::Date remoteUpdatedAt) const;

  // Upload bookkeeping. An id that names no row changes nothing and posts nothing.

  // Replaces the document only; update and sync times stay. Notifies the owner.
  void replaceData(const std::string& id, const std::string& data) const;
  // Holds the row back from upload until its next edit. Posts no notification.
  void markPushBlocked(const std::string& id, platform::Date at) const;
  // Records an accepted upload: sync time and remote version set, block cleared, update time
  // kept. Notifies the owner.
  void markPushed(const std::string& id, std::int64_t remoteVersion, platform::Date syncedAt) const;
  // Re-keys the row under a new random lower-case UUID with its sync fields cleared; the new id,
  // or nothing when there is no row. Notifies the owner when moved.
  std::optional<std::string> moveToFreshID(const std::string& id) const;
  // Deletes the row. Its owner is read first, in a transaction of its own, and notified
  // whenever that read found the row.
  void remove(const std::string& id) const;

  // A read-modify-write of rows inside one write transaction: what an edit of a scene document
  // needs so that two edits of one scene, in this process or another, never overlap. Rows
  // stored through it notify their owners once the transaction has committed.
  class Transaction {
   public:
    // The row under the canonical form of `id`, as this transaction sees it.
    std::optional<LumtaraProjectRow> get(const std::string& id);
    // As LumtaraQueries::upsert, inside this transaction.
    void upsert(const LumtaraProjectRow& row);
    // Inserts the row under its canonical id when no row has that id; false (nothing written)
    // when one has. Refuses an erased owner as upsert does.
    bool insert(const LumtaraProjectRow& row);

   private:
    friend class LumtaraQueries;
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

}  // namespace quorlin::lumtara
