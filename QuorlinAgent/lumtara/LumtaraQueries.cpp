#include "QuorlinAgent/lumtara/LumtaraQueries.h"

#include "QuorlinAgent/lumtara/LumtaraCheckpointQueue.h"
#include "QuorlinAgent/lumtara/LumtaraID.h"
#include "QuorlinAgent/store/StoreDatePrecision.h"

namespace quorlin::lumtara {

using platform::sqlite::Connection;

LumtaraQueries::LumtaraQueries(store::AgentStore store, platform::Now now, Notify notify)
    : store_(std::move(store)), now_(std::move(now)), notify_(std::move(notify)) {}

std::optional<LumtaraProjectRow> LumtaraQueries::get(const std::string& id) const {
  auto canonicalID = LumtaraID::canonical(id);
  return store_.dbWriter().read([&](Connection& db) { return LumtaraProjectRow::fetch(db, canonicalID); });
}

bool LumtaraQueries::mergeRemoteMetadata(const std::string& id, const std::string& ownerID, const std::string& title,
                                         platform::Date remoteUpdatedAt) const {
  auto canonicalID = LumtaraID::canonical(id);
  // The clock is read once, before the transaction.
  auto stamp = store::earlierDateAtStorePrecision(remoteUpdatedAt, now_());
  bool changed = store_.dbWriter().write([&](Connection& db) {
    if (LumtaraCheckpointQueue::isOwnerDeleted(db, ownerID)) return false;
    auto row = LumtaraProjectRow::fetch(db, canonicalID);
    if (!row) {
      LumtaraProjectRow{canonicalID, ownerID, title, "{}", stamp, stamp, stamp}.insert(db);
      return true;
    }
    // Local work not yet uploaded wins over the listing.
    if (!row->syncedAt || row->updatedAt > *row->syncedAt) return false;
    if (row->title == title && row->updatedAt == stamp && row->syncedAt == stamp) return false;
    row->title = title;
    row->updatedAt = stamp;
    row->syncedAt = stamp;
    row->update(db);
    return true;
  });
  if (changed) {
    auto scope = store::StoreScope::lumtara(ownerID);
    if (notify_) {
      notify_(scope);
    } else {
      store::StoreNotifications::post(scope);
    }
  }
  return changed;
}

}  // namespace quorlin::lumtara
