#include "QuorlinAgent/lumtara/LumtaraSchema.h"

#include <map>
#include <string>
#include <vector>

#include "QuorlinAgent/lumtara/LumtaraID.h"

namespace quorlin::lumtara::LumtaraSchema {
namespace {

using platform::sqlite::Connection;

struct IDGroup {
  std::string canonicalID;
  std::vector<std::string> members;  // in the order the ids were read
};

// The stored ids grouped by canonical form, groups in order of first appearance.
std::vector<IDGroup> groupByCanonicalID(Connection& db) {
  std::vector<IDGroup> groups;
  std::map<std::string, std::size_t> groupIndex;
  auto select = db.prepare("SELECT id FROM lumtara_projects");
  while (select.step()) {
    // A NULL id (which SQLite lets a TEXT primary key hold) is no UUID: it is left alone.
    if (select.isNull(0)) continue;
    auto id = select.column<std::string>(0);
    auto canonicalID = LumtaraID::canonical(id);
    auto [entry, inserted] = groupIndex.try_emplace(canonicalID, groups.size());
    if (inserted) groups.push_back({canonicalID, {}});
    groups[entry->second].members.push_back(std::move(id));
  }
  return groups;
}

// The member with the longest data; the first read among equally long ones.
std::string chooseKeeper(Connection& db, const std::vector<std::string>& members) {
  auto lengthOf = db.prepare("SELECT length(data) FROM lumtara_projects WHERE id = ?");
  std::string keeper;
  std::int64_t bestLength = -1;
  for (const auto& member : members) {
    lengthOf.reset();
    lengthOf.bind(1, member);
    std::int64_t length = 0;
    if (lengthOf.step() && !lengthOf.isNull(0)) length = lengthOf.column<std::int64_t>(0);
    if (length > bestLength) {
      keeper = member;
      bestLength = length;
    }
  }
  return keeper;
}

}  // namespace

void v1(Connection& db) {
  db.exec(
      "CREATE TABLE lumtara_projects (\n"
      "  id TEXT PRIMARY KEY,\n"
      "  owner_id TEXT NOT NULL,\n"
      "  title TEXT NOT NULL,\n"
      "  data TEXT NOT NULL,\n"
      "  created_at DATETIME NOT NULL,\n"
      "  updated_at DATETIME NOT NULL,\n"
      "  synced_at DATETIME\n"
      ")");
  db.exec("CREATE INDEX index_lumtara_projects_on_owner_id ON lumtara_projects(owner_id)");
}

void v2RemoteVersion(Connection& db) { db.exec("ALTER TABLE lumtara_projects ADD COLUMN remote_version INTEGER"); }

void v3CanonicalIDs(Connection& db) {
  for (const auto& group : groupByCanonicalID(db)) {
    if (group.members.size() == 1 && group.members.front() == group.canonicalID) continue;
    auto keeper = chooseKeeper(db, group.members);
    for (const auto& member : group.members) {
      if (member != keeper) db.execute("DELETE FROM lumtara_projects WHERE id = ?", member);
    }
    // The row that held the canonical id, if any, was the keeper or has just been deleted, so
    // the re-key cannot collide.
    if (keeper != group.canonicalID)
      db.execute("UPDATE lumtara_projects SET id = ? WHERE id = ?", group.canonicalID, keeper);
  }
}

void v4PushBlocked(Connection& db) { db.exec("ALTER TABLE lumtara_projects ADD COLUMN push_blocked_at DATETIME"); }

void registerIn(platform::sqlite::Migrator& migrator) {
  migrator.registerMigration(kV1, v1);
  migrator.registerMigration(kV2RemoteVersion, v2RemoteVersion);
  migrator.registerMigration(kV3CanonicalIDs, v3CanonicalIDs);
  migrator.registerMigration(kV4PushBlocked, v4PushBlocked);
}

}  // namespace quorlin::lumtara::LumtaraSchema
