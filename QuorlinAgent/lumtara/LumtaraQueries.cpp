/*
 * Implements the project table's reads and writes over the store's single writer: reads run a
 * lambda through dbWriter().read, writes through dbWriter().write, and every project id is put in
 * canonical form before it reaches SQL. Each write returns from its lambda the owner it changed,
 * or nothing, and notify runs only after write has returned, so a write that throws posts nothing.
 * Transaction gathers owners in a set while the caller's body runs, and write() notifies each once
 * after the commit. pendingPush reads all of an owner's rows oldest first, then filters them in
 * memory with isPendingUpload.
 */
#include "QuorlinAgent/lumtara/LumtaraQueries.h"

#include "QuorlinAgent/lumtara/LumtaraCheckpointQueue.h"
#include "QuorlinAgent/lumtara/LumtaraCheckpointRequest.h"
#include "QuorlinAgent/lumtara/LumtaraID.h"
#include "QuorlinAgent/platform/Random.h"
#include "QuorlinAgent/store/StoreDatePrecision.h"

namespace quorlin::lumtara {

using platform::Date;
using platform::sqlite::Connection;

namespace {

// The column order here is the index order readRows reads (0 to 8) and the member order of the
// LumtaraProjectRow it builds; a change to one needs the same change to the others.
constexpr const char* kRowColumns =
    "SELECT id, owner_id, title, data, created_at, updated_at, synced_at, remote_version, push_blocked_at "
    "FROM lumtara_projects";

// Steps until the statement is done, building each row in column order; the three nullable columns
// are read as optionals.
std::vector<LumtaraProjectRow> readRows(platform::sqlite::Statement& statement) {
  std::vector<LumtaraProjectRow> rows;
  while (statement.step())
    rows.push_back({statement.column<std::string>(0), statement.column<std::string>(1),
                    statement.column<std::string>(2), statement.column<std::string>(3), statement.column<Date>(4),
                    statement.column<Date>(5), statement.column<std::optional<Date>>(6),
                    statement.column<std::optional<std::int64_t>>(7), statement.column<std::optional<Date>>(8)});
  return rows;
}

bool isPendingUpload(const LumtaraProjectRow& row) {
  // Pending means never synced or edited after the sync, and either never blocked or edited after
  // the block. Example: updatedAt 10:05, syncedAt 10:00, pushBlockedAt 10:05 is unsynced but still
  // blocked, because an equal time is not later; only an edit after 10:05 releases it.
  bool unsynced = !row.syncedAt || row.updatedAt > *row.syncedAt;
  bool unblocked = !row.pushBlockedAt || row.updatedAt > *row.pushBlockedAt;
  return unsynced && unblocked;
}

}  // namespace

LumtaraQueries::LumtaraQueries(store::AgentStore store, platform::Now now, Notify notify)
    : store_(std::move(store)), now_(std::move(now)), notify_(std::move(notify)) {}

// With no notify_ given, the scope is built and nothing is posted.
void LumtaraQueries::notify(const std::string& ownerID) const {
  auto scope = store::StoreScope::lumtara(ownerID);
  if (notify_) notify_(scope);
}

std::optional<LumtaraProjectRow> LumtaraQueries::get(const std::string& id) const {
  auto canonicalID = LumtaraID::canonical(id);
  return store_.dbWriter().read([&](Connection& db) { return LumtaraProjectRow::fetch(db, canonicalID); });
}

std::vector<LumtaraProjectMeta> LumtaraQueries::listMetadata(const std::string& ownerID,
                                                             std::optional<std::int64_t> limit) const {
  std::string sql =
      "SELECT id, title, updated_at, synced_at FROM lumtara_projects\nWHERE owner_id = ? ORDER BY updated_at DESC";
  // A missing limit, or one of 0 or below, adds no LIMIT clause: limit 0 lists every project.
  if (limit && *limit > 0) sql += " LIMIT " + std::to_string(*limit);
  return store_.dbWriter().read([&](Connection& db) {
    auto statement = db.prepare(sql);
    statement.bind(1, ownerID);
    std::vector<LumtaraProjectMeta> projects;
    while (statement.step())
      projects.push_back({statement.column<std::string>(0), statement.column<std::string>(1), statement.column<Date>(2),
                          statement.column<std::optional<Date>>(3)});
    return projects;
  });
}

std::vector<LumtaraProjectRow> LumtaraQueries::list(const std::string& ownerID) const {
  return store_.dbWriter().read([&](Connection& db) {
    auto statement = db.prepare(std::string(kRowColumns) + " WHERE owner_id = ? ORDER BY updated_at DESC");
    statement.bind(1, ownerID);
    return readRows(statement);
  });
}

std::vector<LumtaraProjectRow> LumtaraQueries::pendingPush(const std::string& ownerID) const {
  auto rows = store_.dbWriter().read([&](Connection& db) {
    // Oldest update first, so the pusher uploads in edit order; the pending test is done in C++
    // afterwards.
    auto statement = db.prepare(std::string(kRowColumns) + " WHERE owner_id = ? ORDER BY updated_at ASC");
    statement.bind(1, ownerID);
    return readRows(statement);
  });
  std::erase_if(rows, [](const LumtaraProjectRow& row) { return !isPendingUpload(row); });
  return rows;
}

void LumtaraQueries::write(const std::function<void(Transaction&)>& body) const {
  // The owners leave the transaction as its return value, so the loop below runs only after
  // commit; an exception from body leaves write before the loop. Two upserts for one owner post a
  // single notification.
  std::set<std::string> owners = store_.dbWriter().write([&](Connection& db) {
    Transaction transaction(db);
    body(transaction);
    return std::move(transaction.ownersToNotify_);
  });
  for (const auto& owner : owners) notify(owner);
}

std::optional<LumtaraProjectRow> LumtaraQueries::Transaction::get(const std::string& id) {
  return LumtaraProjectRow::fetch(db_, LumtaraID::canonical(id));
}

void LumtaraQueries::Transaction::upsert(const LumtaraProjectRow& row) {
  // The erased-owner check comes before any write, so a refused row changes nothing in this call.
  if (LumtaraCheckpointQueue::isOwnerDeleted(db_, row.ownerID))
    throw LumtaraCheckpointRequest::QueueError::invalidRequest();
  LumtaraProjectRow stored = row;
  stored.id = LumtaraID::canonical(row.id);
  if (LumtaraProjectRow::fetch(db_, stored.id)) {
    stored.update(db_);
  } else {
    stored.insert(db_);
  }
  // The owner recorded is the one on the given row, notified after the commit.
  ownersToNotify_.insert(row.ownerID);
}

bool LumtaraQueries::Transaction::insert(const LumtaraProjectRow& row) {
  if (LumtaraCheckpointQueue::isOwnerDeleted(db_, row.ownerID))
    throw LumtaraCheckpointRequest::QueueError::invalidRequest();
  LumtaraProjectRow stored = row;
  stored.id = LumtaraID::canonical(row.id);
  // An existing row is left as it is and its owner is not recorded, so nothing is notified for it.
  if (LumtaraProjectRow::fetch(db_, stored.id)) return false;
  stored.insert(db_);
  ownersToNotify_.insert(row.ownerID);
  return true;
}

void LumtaraQueries::upsert(const LumtaraProjectRow& row) const {
  write([&](Transaction& transaction) { transaction.upsert(row); });
}

bool LumtaraQueries::mergeRemoteMetadata(const std::string& id, const std::string& ownerID, const std::string& title,
                                         Date remoteUpdatedAt) const {
  auto canonicalID = LumtaraID::canonical(id);
  // The clock is read once, before the transaction.
  auto stamp = store::earlierDateAtStorePrecision(remoteUpdatedAt, now_());
  bool changed = store_.dbWriter().write([&](Connection& db) {
    if (LumtaraCheckpointQueue::isOwnerDeleted(db, ownerID)) return false;
    auto row = LumtaraProjectRow::fetch(db, canonicalID);
    if (!row) {
      // A stub holds the stamp as its creation, update and sync time, so it is not pending upload.
      LumtaraProjectRow{canonicalID, ownerID, title, "{}", stamp, stamp, stamp}.insert(db);
      return true;
    }
    // Local work not yet uploaded wins over the listing.
    if (!row->syncedAt || row->updatedAt > *row->syncedAt) return false;
    // A repeated listing entry writes nothing and posts nothing.
    if (row->title == title && row->updatedAt == stamp && row->syncedAt == stamp) return false;
    row->title = title;
    row->updatedAt = stamp;
    row->syncedAt = stamp;
    row->update(db);
    return true;
  });
  if (changed) notify(ownerID);
  return changed;
}

void LumtaraQueries::replaceData(const std::string& id, const std::string& data) const {
  auto canonicalID = LumtaraID::canonical(id);
  auto owner = store_.dbWriter().write([&](Connection& db) -> std::optional<std::string> {
    auto row = LumtaraProjectRow::fetch(db, canonicalID);
    if (!row) return std::nullopt;
    row->data = data;
    row->update(db);
    return row->ownerID;
  });
  if (owner) notify(*owner);
}

void LumtaraQueries::markPushBlocked(const std::string& id, Date at) const {
  auto canonicalID = LumtaraID::canonical(id);
  // A block is bookkeeping of the uploads, not a change anyone watching the projects needs.
  store_.dbWriter().write([&](Connection& db) {
    auto row = LumtaraProjectRow::fetch(db, canonicalID);
    if (!row) return;
    // The row stays out of pendingPush until its updatedAt passes `at`.
    row->pushBlockedAt = at;
    row->update(db);
  });
}

void LumtaraQueries::markPushed(const std::string& id, std::int64_t remoteVersion, Date syncedAt) const {
  auto canonicalID = LumtaraID::canonical(id);
  auto owner = store_.dbWriter().write([&](Connection& db) -> std::optional<std::string> {
    auto row = LumtaraProjectRow::fetch(db, canonicalID);
    if (!row) return std::nullopt;
    row->syncedAt = syncedAt;
    row->remoteVersion = remoteVersion;
    // updatedAt is untouched: a row edited after the upload began still has updatedAt later than
    // syncedAt and stays pending.
    row->pushBlockedAt = std::nullopt;
    row->update(db);
    return row->ownerID;
  });
  if (owner) notify(*owner);
}

std::optional<std::string> LumtaraQueries::moveToFreshID(const std::string& id) const {
  auto canonicalID = LumtaraID::canonical(id);
  // Drawn before the transaction; the lambda only copies it.
  std::string freshID = platform::randomUUID();  // lower case already
  auto owner = store_.dbWriter().write([&](Connection& db) -> std::optional<std::string> {
    auto row = LumtaraProjectRow::fetch(db, canonicalID);
    if (!row) return std::nullopt;
    // Delete and insert run in one transaction, so no reader sees both ids or neither. With
    // syncedAt and pushBlockedAt cleared, the moved row is pending upload again.
    db.execute("DELETE FROM lumtara_projects WHERE id = ?", canonicalID);
    row->id = freshID;
    row->syncedAt = std::nullopt;
    row->remoteVersion = std::nullopt;
    row->pushBlockedAt = std::nullopt;
    row->insert(db);
    return row->ownerID;
  });
  if (!owner) return std::nullopt;
  notify(*owner);
  return freshID;
}

void LumtaraQueries::remove(const std::string& id) const {
  auto canonicalID = LumtaraID::canonical(id);
  // The owner is read before the delete, since the row is gone afterwards; the delete still runs
  // when this read found nothing.
  auto row = get(canonicalID);
  store_.dbWriter().write(
      [&](Connection& db) { db.execute("DELETE FROM lumtara_projects WHERE id = ?", canonicalID); });
  if (row) notify(row->ownerID);
}

}  // namespace quorlin::lumtara
