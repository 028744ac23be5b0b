#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "QuorlinAgent/platform/Clock.h"
#include "QuorlinAgent/platform/sqlite/Connection.h"

namespace quorlin::lumtara {

// This computer's copy of one Lumtara project: a row of lumtara_projects, under the canonical
// form of its id. A plain value; a change reaches the table only through LumtaraQueries.
struct LumtaraProjectRow {
  std::string id;
  std::string ownerID;
  std::string title;
  std::string data;  // the scene document as JSON text; "{}" for a metadata stub
  platform::Date createdAt;
  platform::Date updatedAt;
  std::optional<platform::Date> syncedAt = std::nullopt;
  std::optional<std::int64_t> remoteVersion = std::nullopt;
  std::optional<platform::Date> pushBlockedAt = std::nullopt;

  // The row stored under exactly `id`, or nothing.
  static std::optional<LumtaraProjectRow> fetch(platform::sqlite::Connection& db, const std::string& id);
  // A plain insert of every column, no conflict clause.
  void insert(platform::sqlite::Connection& db) const;
  // Every column from the fields, keyed by id.
  void update(platform::sqlite::Connection& db) const;

  bool operator==(const LumtaraProjectRow&) const = default;
};

}  // namespace quorlin::lumtara
