#pragma once

#include <functional>
#include <optional>
#include <string>

#include "QuorlinAgent/lumtara/LumtaraProjectRow.h"
#include "QuorlinAgent/platform/Clock.h"
#include "QuorlinAgent/store/AgentStore.h"
#include "QuorlinAgent/store/StoreNotifications.h"

namespace quorlin::lumtara {

// The agent's access to lumtara_projects. A small value over the shared store; copy it freely
// and use it from any thread. Every project id is taken in its canonical form (LumtaraID), so
// an upper-case UUID reaches the row stored in lower case. A write decides and changes inside
// one write transaction and posts the owner's store change notification after the commit only.
// Database errors are thrown unchanged.
class LumtaraQueries {
 public:
  using Notify = std::function<void(const store::StoreScope&)>;

  // `notify` is StoreNotifications::post unless a test gives another.
  explicit LumtaraQueries(store::AgentStore store, platform::Now now = platform::systemNow, Notify notify = {});

  const store::AgentStore& store() const noexcept { return store_; }

  // The row under the canonical form of `id`, whatever its owner; nothing when there is none.
  std::optional<LumtaraProjectRow> get(const std::string& id) const;

  // Takes a project of the web service's list. The stamp is the earlier of `remoteUpdatedAt` and
  // now, at store precision. Nothing happens (false) for an owner whose cloud-save data was
  // erased, for a row with local work not yet uploaded, and for a row already holding this
  // title and stamp; a missing row gets a stub (data "{}", no remote version); any other row
  // takes the title and the stamp as its update and sync times. Notifies `ownerID` when true.
  bool mergeRemoteMetadata(const std::string& id, const std::string& ownerID, const std::string& title,
                           platform::Date remoteUpdatedAt) const;

 private:
  store::AgentStore store_;
  platform::Now now_;
  Notify notify_;
};

}  // namespace quorlin::lumtara
