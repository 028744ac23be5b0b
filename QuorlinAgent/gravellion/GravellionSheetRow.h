#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "QuorlinAgent/platform/Clock.h"
#include "QuorlinAgent/platform/sqlite/Connection.h"
#include "QuorlinAgent/platform/sqlite/Statement.h"

namespace quorlin::gravellion {

// This computer's copy of one Gravellion sheet: a row of gravellion_sheets. A plain value; a
// change to a copy reaches the table only through GravellionQueries.
//
// Dates go through the store's one date text form, so a date read back has whole
// milliseconds only.
struct GravellionSheetRow {
  std::string id;       // local id: a UUID, a client's id, or the web service's id
  std::string ownerID;  // the owner's user id ("sub")
  std::string title;
  std::string data;  // the sheet document as JSON text; "{}" for a metadata stub
  platform::Date createdAt;
  platform::Date updatedAt;
  std::optional<platform::Date> syncedAt = std::nullopt;       // what the last upload sent; absent: never uploaded
  std::optional<std::int64_t> remoteID = std::nullopt;         // the web service's sheet id, once known
  std::optional<platform::Date> pushBlockedAt = std::nullopt;  // uploads stopped (sheet gone on the server)

  static constexpr const char* kTableName = "gravellion_sheets";

  // The record's coding keys, in declared order, and their columns.
  enum class CodingKey { id, title, data, ownerID, createdAt, updatedAt, syncedAt, remoteID, pushBlockedAt };
  static std::string_view columnName(CodingKey key);
  // Exact, case-sensitive; nothing for a name that is no column of the record.
  static std::optional<CodingKey> codingKey(std::string_view columnName);

  // Never uploaded: no upload has recorded a sync time.
  bool isNeverUploaded() const { return !syncedAt; }
  // Clean: the last upload (or the web copy taken over) is not older than the last change.
  bool isClean() const { return syncedAt && updatedAt <= *syncedAt; }
  // Edited: changed since the last upload, or never uploaded.
  bool isEdited() const { return !isClean(); }
  // Push-blocked: stopped from upload, and not edited since.
  bool isPushBlocked() const { return pushBlockedAt && updatedAt <= *pushBlockedAt; }

  // The update time an edit of this row gives it: `now` at the store's millisecond precision,
  // but always later than the row's update, sync and block times. A clock that went back must
  // not date an edit at or before an upload's snapshot: the edit would count as uploaded.
  platform::Date nextUpdatedAt(platform::Date now) const;

  bool operator==(const GravellionSheetRow&) const = default;

  // Record mapping, for code already inside a transaction of the store's pool.

  // Reads the current row of `statement` by column name; the six non-optional columns must hold
  // a value of the right kind (else the decoding error), the three optional ones may be NULL.
  static GravellionSheetRow read(const platform::sqlite::Statement& statement);
  // The row with this id, or nothing.
  static std::optional<GravellionSheetRow> fetch(platform::sqlite::Connection& db, std::string_view id);
  // Writes all nine columns over the row with the same id (absent optionals write NULL);
  // false when no row has the id.
  bool update(platform::sqlite::Connection& db) const;
  // Inserts all nine columns; a row with the same id fails the primary key constraint.
  void insert(platform::sqlite::Connection& db) const;

  // "SELECT <the nine columns> FROM gravellion_sheets", for queries that add their own clauses.
  static const std::string& selectColumns();
  // The same with an empty text in place of `data`, for reads that need only the rest.
  static const std::string& selectColumnsWithoutData();
};

}  // namespace quorlin::gravellion
