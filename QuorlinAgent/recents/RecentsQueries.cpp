/*
 * Runs the recents table's SQL on the agent store's writer. list reads the user's newest rows;
 * touch and clear each write in one call and then post the user's recents scope through the
 * optional notify callback. The post comes only after the write call returns, so a thrown database
 * error skips it.
 */
#include "QuorlinAgent/recents/RecentsQueries.h"

namespace quorlin::recents {

using platform::sqlite::Connection;

RecentsQueries::RecentsQueries(store::AgentStore store, Notify notify)
    : store_(std::move(store)), notify_(std::move(notify)) {}

std::vector<RecentEntryRow> RecentsQueries::list(const std::string& userID, std::int64_t limit) const {
  return store_.dbWriter().read([&](Connection& db) {
    auto statement =
        db.prepare(std::string(RecentEntryRow::selectColumns()) + " WHERE user_id = ? ORDER BY opened_at DESC LIMIT ?");
    statement.bind(1, userID);
    statement.bind(2, limit);
    std::vector<RecentEntryRow> rows;
    while (statement.step()) rows.push_back(RecentEntryRow::read(statement));
    return rows;
  });
}

void RecentsQueries::touch(const std::string& userID, const std::string& app, const std::string& entityID,
                           platform::Date at) const {
  // The conflict target is the table's unique key, so an existing row keeps its rowid.
  store_.dbWriter().write([&](Connection& db) {
    db.execute(
        "INSERT INTO recents (user_id, app, entity_id, opened_at)\n"
        "VALUES (?, ?, ?, ?)\n"
        "ON CONFLICT(user_id, app, entity_id)\n"
        "DO UPDATE SET opened_at = excluded.opened_at",
        userID, app, entityID, at);
  });
  // Reached only when write returned. Each touch posts on its own, so a batch of touches posts
  // once per row.
  notify(userID);
}

void RecentsQueries::clear(const std::string& userID) const {
  store_.dbWriter().write([&](Connection& db) { db.execute("DELETE FROM recents WHERE user_id = ?", userID); });
  notify(userID);
}

void RecentsQueries::notify(const std::string& userID) const {
  // The scope is built even when no callback was given; with none, nothing is posted.
  auto scope = store::StoreScope::recents(userID);
  if (notify_) notify_(scope);
}

}  // namespace quorlin::recents
