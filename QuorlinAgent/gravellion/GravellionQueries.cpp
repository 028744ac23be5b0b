#include "QuorlinAgent/gravellion/GravellionQueries.h"

#include <utility>

#include "QuorlinAgent/platform/Text.h"
#include "QuorlinAgent/store/StoreDatePrecision.h"

namespace quorlin::gravellion {

namespace {

using platform::Date;
using platform::sqlite::Connection;

std::vector<GravellionSheetRow> readRows(Connection& db, const std::string& sql, const std::string& argument) {
  auto statement = db.prepare(sql);
  statement.bind(1, argument);
  std::vector<GravellionSheetRow> rows;
  while (statement.step()) rows.push_back(GravellionSheetRow::read(statement));
  return rows;
}

// A date column as the store's own text, whichever form parseStoreDate reads it in (a "T" for the
// blank, a trailing "Z", no fraction or up to nine digits of it), cut to whole milliseconds as that
// reader cuts: another writer of the shared file may leave a form whose plain text order is not
// its time order beside the store's own ("...T10:00:00Z" sorts after "... 11:00:00.000").
std::string storeDateText(const char* column) {
  std::string text = std::string("replace(rtrim(") + column + ", 'Z'), 'T', ' ')";
  return "CASE WHEN instr(" + text + ", '.') THEN substr(" + text + " || '00', 1, 23) ELSE " + text + " || '.000' END";
}

// The rows edited since their last upload (never uploaded, or updated after it) and not blocked
// since: the isEdited() and isPushBlocked() of the row type, decided on the date columns alone so
// that the text of a sheet already uploaded, most of them after the first pass, is never read.
std::string pendingPushSQL(const std::string& selectColumns) {
  return selectColumns +
         "\n"
         "WHERE owner_id = ?\n"
         "AND (synced_at IS NULL OR " +
         storeDateText("updated_at") + " > " + storeDateText("synced_at") +
         ")\n"
         "AND (push_blocked_at IS NULL OR " +
         storeDateText("updated_at") + " > " + storeDateText("push_blocked_at") +
         ")\n"
         "ORDER BY updated_at ASC, rowid";
}

// Judged again by the row's own rule: the select only spares the reads.
std::vector<GravellionSheetRow> stillPending(std::vector<GravellionSheetRow> rows) {
  std::erase_if(rows, [](const GravellionSheetRow& row) { return !row.isEdited() || row.isPushBlocked(); });
  return rows;
}

}  // namespace

GravellionQueries::GravellionQueries(store::AgentStore store, platform::Now now, Notify notify)
    : store_(std::move(store)), now_(std::move(now)), notify_(std::move(notify)) {
  if (!now_) now_ = platform::systemNow;
}

void GravellionQueries::notify(const std::string& ownerID) const {
  auto scope = store::StoreScope::gravellion(ownerID);
  if (notify_) notify_(scope);
}

// MARK: reads

std::optional<GravellionSheetRow> GravellionQueries::get(const std::string& id) const {
  return store_.dbWriter().read([&](Connection& db) { return GravellionSheetRow::fetch(db, id); });
}

std::optional<GravellionSheetRow> GravellionQueries::getByRemoteKey(const std::string& remoteKey) const {
  return store_.dbWriter().read([&](Connection& db) -> std::optional<GravellionSheetRow> {
    if (auto row = GravellionSheetRow::fetch(db, remoteKey)) return row;
    auto remoteID = platform::decimalInteger(remoteKey);
    if (!remoteID) return std::nullopt;
    auto statement = db.prepare(GravellionSheetRow::selectColumns() + " WHERE remote_id = ?");
    statement.bind(1, *remoteID);
    if (!statement.step()) return std::nullopt;
    return GravellionSheetRow::read(statement);
  });
}

// An owner's rows come in the order of updated_at, and rows updated at the same instant in the
// order of their rowids (as they were written): the same order whichever index SQLite reads.

std::vector<GravellionSheetRow> GravellionQueries::list(const std::string& ownerID) const {
  return store_.dbWriter().read([&](Connection& db) {
    return readRows(db, GravellionSheetRow::selectColumns() + " WHERE owner_id = ? ORDER BY updated_at DESC, rowid",
                    ownerID);
  });
}

std::vector<GravellionSheetSummary> GravellionQueries::listSummaries(const std::string& ownerID) const {
  return store_.dbWriter().read([&](Connection& db) {
    auto statement = db.prepare(kListSummaries);
    statement.bind(1, ownerID);
    std::vector<GravellionSheetSummary> summaries;
    while (statement.step())
      summaries.push_back(
          {statement.column<std::string>(0), statement.column<std::string>(1), statement.column<Date>(2)});
    return summaries;
  });
}

std::vector<GravellionSheetRow> GravellionQueries::pendingPush(const std::string& ownerID) const {
  static const std::string sql = pendingPushSQL(GravellionSheetRow::selectColumns());
  return stillPending(store_.dbWriter().read([&](Connection& db) { return readRows(db, sql, ownerID); }));
}

std::vector<GravellionSheetRow> GravellionQueries::pendingPushQueue(const std::string& ownerID) const {
  static const std::string sql = pendingPushSQL(GravellionSheetRow::selectColumnsWithoutData());
  return stillPending(store_.dbWriter().read([&](Connection& db) { return readRows(db, sql, ownerID); }));
}

// MARK: writes

void GravellionQueries::write(const std::function<void(Transaction&)>& body) const {
  std::set<std::string> owners = store_.dbWriter().write([&](Connection& db) {
    Transaction transaction(db);
    body(transaction);
    return std::move(transaction.ownersToNotify_);
  });
  for (const auto& owner : owners) notify(owner);
}

std::optional<GravellionSheetRow> GravellionQueries::Transaction::get(const std::string& id) {
  return GravellionSheetRow::fetch(db_, id);
}

void GravellionQueries::Transaction::upsert(const GravellionSheetRow& row) {
  if (!row.update(db_)) row.insert(db_);
  ownersToNotify_.insert(row.ownerID);
}

bool GravellionQueries::Transaction::insert(const GravellionSheetRow& row) {
  if (GravellionSheetRow::fetch(db_, row.id)) return false;
  row.insert(db_);
  ownersToNotify_.insert(row.ownerID);
  return true;
}

void GravellionQueries::upsert(const GravellionSheetRow& row) const {
  write([&](Transaction& transaction) { transaction.upsert(row); });
}

bool GravellionQueries::insert(const GravellionSheetRow& row) const {
  bool inserted = false;
  write([&](Transaction& transaction) { inserted = transaction.insert(row); });
  return inserted;
}

bool GravellionQueries::adoptServerData(const std::string& id, const std::string& dataJSON, Date at) const {
  bool replaced = false;
  write([&](Transaction& transaction) {
    auto row = transaction.get(id);
    if (!row || !row->isClean()) return;
    row->data = dataJSON;
    row->updatedAt = at;
    row->syncedAt = at;
    row->pushBlockedAt.reset();
    transaction.upsert(*row);
    replaced = true;
  });
  return replaced;
}

void GravellionQueries::markPushed(const std::string& id, std::int64_t remoteID, Date syncedAt) const {
  write([&](Transaction& transaction) {
    auto row = transaction.get(id);
    if (!row) return;
    row->syncedAt = syncedAt;
    row->remoteID = remoteID;
    row->pushBlockedAt.reset();
    transaction.upsert(*row);
  });
}

void GravellionQueries::markPushBlocked(const std::string& id, Date at) const {
  // Not through Transaction::upsert: a block is bookkeeping of the uploads, not a change anyone
  // watching the owner's sheets needs to see.
  store_.dbWriter().write([&](Connection& db) {
    auto row = GravellionSheetRow::fetch(db, id);
    if (!row) return;
    row->pushBlockedAt = at;
    row->update(db);
  });
}

bool GravellionQueries::mergeRemoteMetadata(const std::string& id, const std::string& ownerID, const std::string& title,
                                            Date remoteUpdatedAt) const {
  Date listed = store::earlierDateAtStorePrecision(remoteUpdatedAt, now());
  bool changed = false;
  store_.dbWriter().write([&](Connection& db) {
    auto row = GravellionSheetRow::fetch(db, id);
    if (!row) {
      if (auto remoteID = platform::decimalInteger(id)) {
        auto statement = db.prepare(GravellionSheetRow::selectColumns() + " WHERE remote_id = ?");
        statement.bind(1, *remoteID);
        if (statement.step()) row = GravellionSheetRow::read(statement);
      }
    }
    if (!row) {
      GravellionSheetRow stub{id,          ownerID, title, "{}", listed, listed, listed, platform::decimalInteger(id),
                              std::nullopt};
      stub.insert(db);
      changed = true;
      return;
    }
    if (!row->isClean()) return;
    // Titles are the same when canonically equivalent: a listing that spells a title in another
    // Unicode normal form (decomposed accents) writes nothing and notifies nobody.
    bool sameTitle = platform::canonicallyEquivalent(row->title, title);
    if (sameTitle && row->updatedAt == listed && row->syncedAt == listed) return;
    row->title = title;
    row->updatedAt = listed;
    row->syncedAt = listed;
    row->update(db);
    changed = true;
  });
  // The listing's owner, also when the row found belongs to another: it is that user's list
  // that changed.
  if (changed) notify(ownerID);
  return changed;
}

void GravellionQueries::remove(const std::string& id) const {
  auto owner = store_.dbWriter().read([&](Connection& db) -> std::optional<std::string> {
    auto row = GravellionSheetRow::fetch(db, id);
    if (!row) return std::nullopt;
    return row->ownerID;
  });
  store_.dbWriter().write([&](Connection& db) { db.execute("DELETE FROM gravellion_sheets WHERE id = ?", id); });
  if (owner) notify(*owner);
}

}  // namespace quorlin::gravellion
