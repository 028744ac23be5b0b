/*
 * Maps GravellionSheetRow to and from the gravellion_sheets table. The kColumns table pairs each
 * coding key with its column name. It drives both name lookups and the generated SELECT lists,
 * which are built once and kept in function statics. read takes columns by name, so it does not
 * depend on the SELECT's column order. update and insert bind all nine fields by explicit
 * parameter numbers. nextUpdatedAt derives an edit's timestamp from the clock and the row's own
 * dates.
 */
#include "QuorlinAgent/gravellion/GravellionSheetRow.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace quorlin::gravellion {

namespace {

using platform::sqlite::Connection;
using platform::sqlite::Statement;

// The order here is the order of the SELECT column list. A new column also needs its own line in
// read, update and insert, which do not use this table.
constexpr std::array<std::pair<GravellionSheetRow::CodingKey, std::string_view>, 9> kColumns{{
    {GravellionSheetRow::CodingKey::id, "id"},
    {GravellionSheetRow::CodingKey::title, "title"},
    {GravellionSheetRow::CodingKey::data, "data"},
    {GravellionSheetRow::CodingKey::ownerID, "owner_id"},
    {GravellionSheetRow::CodingKey::createdAt, "created_at"},
    {GravellionSheetRow::CodingKey::updatedAt, "updated_at"},
    {GravellionSheetRow::CodingKey::syncedAt, "synced_at"},
    {GravellionSheetRow::CodingKey::remoteID, "remote_id"},
    {GravellionSheetRow::CodingKey::pushBlockedAt, "push_blocked_at"},
}};

// "SELECT <the nine columns> FROM gravellion_sheets", `data` selected as `dataColumn`.
std::string selectWith(std::string_view dataColumn) {
  std::string sql = "SELECT ";
  for (const auto& [key, name] : kColumns) {
    // Keys are unique, so only the first entry skips the separator, and the list reads "id, title,
    // data, ...".
    if (key != kColumns.front().first) sql += ", ";
    // For selectColumnsWithoutData, dataColumn is "'' AS data". The result still has a column
    // named data, which read finds by name.
    sql += key == GravellionSheetRow::CodingKey::data ? dataColumn : name;
  }
  return sql + " FROM gravellion_sheets";
}

}  // namespace

std::string_view GravellionSheetRow::columnName(CodingKey key) {
  for (const auto& [candidate, name] : kColumns)
    if (candidate == key) return name;
  // Every CodingKey value has an entry, so the empty view is reached only for a value cast from
  // outside the enum.
  return {};
}

std::optional<GravellionSheetRow::CodingKey> GravellionSheetRow::codingKey(std::string_view columnName) {
  for (const auto& [key, name] : kColumns)
    if (name == columnName) return key;
  return std::nullopt;
}

platform::Date GravellionSheetRow::nextUpdatedAt(platform::Date now) const {
  using std::chrono::milliseconds;
  // Flooring to whole milliseconds matches the stored date form, so the returned time compares the
  // same after a round trip through the table.
  platform::Date next = std::chrono::floor<milliseconds>(now);
  auto after = [&next](platform::Date date) {
    // Each date moves `next` to at least one millisecond past it. Example: now at .500, updatedAt
    // at .900 and syncedAt at .700 give .901.
    next = std::max<platform::Date>(next, std::chrono::floor<milliseconds>(date) + milliseconds(1));
  };
  after(updatedAt);
  if (syncedAt) after(*syncedAt);
  if (pushBlockedAt) after(*pushBlockedAt);
  return next;
}

const std::string& GravellionSheetRow::selectColumns() {
  // Built on the first call and then reused. C++11 makes the initialisation of a function-local
  // static thread-safe.
  static const std::string sql = selectWith("data");
  return sql;
}

const std::string& GravellionSheetRow::selectColumnsWithoutData() {
  // Avoids reading each sheet's large document. A row read this way holds an empty data, and
  // update would write that empty text back over the stored document.
  static const std::string sql = selectWith("'' AS data");
  return sql;
}

GravellionSheetRow GravellionSheetRow::read(const Statement& statement) {
  GravellionSheetRow row;
  row.id = statement.column<std::string>("id");
  row.ownerID = statement.column<std::string>("owner_id");
  row.title = statement.column<std::string>("title");
  row.data = statement.column<std::string>("data");
  row.createdAt = statement.column<platform::Date>("created_at");
  row.updatedAt = statement.column<platform::Date>("updated_at");
  row.syncedAt = statement.column<std::optional<platform::Date>>("synced_at");
  row.remoteID = statement.column<std::optional<std::int64_t>>("remote_id");
  row.pushBlockedAt = statement.column<std::optional<platform::Date>>("push_blocked_at");
  return row;
}

std::optional<GravellionSheetRow> GravellionSheetRow::fetch(Connection& db, std::string_view id) {
  // id is the primary key, so at most one row matches and a single step is enough.
  auto statement = db.prepare(selectColumns() + " WHERE id = ?");
  statement.bind(1, id);
  if (!statement.step()) return std::nullopt;
  return read(statement);
}

bool GravellionSheetRow::update(Connection& db) const {
  db.execute(
      "UPDATE gravellion_sheets SET owner_id = ?2, title = ?3, data = ?4, created_at = ?5, updated_at = ?6, "
      "synced_at = ?7, remote_id = ?8, push_blocked_at = ?9 WHERE id = ?1",
      id, ownerID, title, data, createdAt, updatedAt, syncedAt, remoteID, pushBlockedAt);
  // changes() counts the rows touched by the last statement on this connection, so 0 means no row
  // had the id.
  return db.changes() > 0;
}

void GravellionSheetRow::insert(Connection& db) const {
  db.execute(
      "INSERT INTO gravellion_sheets (id, owner_id, title, data, created_at, updated_at, synced_at, remote_id, "
      "push_blocked_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      id, ownerID, title, data, createdAt, updatedAt, syncedAt, remoteID, pushBlockedAt);
}

}  // namespace quorlin::gravellion
