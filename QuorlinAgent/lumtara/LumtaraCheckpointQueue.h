#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "QuorlinAgent/lumtara/LumtaraCheckpointRequest.h"
#include "QuorlinAgent/platform/Clock.h"
#include "QuorlinAgent/platform/sqlite/Connection.h"
#include "QuorlinAgent/platform/sqlite/Migrator.h"
#include "QuorlinAgent/store/AgentStore.h"

namespace quorlin::lumtara {

// The per-owner queue of explicit cloud saves over the shared database, which other programs of
// the product family fill and the agent drains. Owners key the queue table by their id and the
// cancellation and deleted-owner tables by the SHA-256 hex of it.
//
// A handle: no state of its own besides the store, the clock and the quota, so copies are
// equivalent. Every operation is one read or one write transaction of the store (pending: a
// read, and one write for each row it blocks), blocks until it is done and passes the
// database's errors through unchanged; payload and receipt checks run before the write opens,
// so the writer is held while JSON is parsed and hashed only to block a row that failed. Writes of
// other processes are serialised by the file's lock, so each operation is atomic toward them.
// Project and operation ids are lower-cased before use. Any thread.
//
//   LumtaraCheckpointQueue queue(store);
//   queue.enqueue(ownerID, projectID, payload);         // another program
//   for (auto& request : queue.pending(ownerID)) ...    // the agent: at most the oldest
class LumtaraCheckpointQueue {
 public:
  // What one owner's payloads may total, whatever their status: 1 GiB.
  static constexpr std::uint64_t kDefaultQuotaBytes = 1073741824;

  explicit LumtaraCheckpointQueue(store::AgentStore store, platform::Now now = platform::systemNow,
                                  std::uint64_t quotaBytes = kDefaultQuotaBytes);

  // Validates the payload, then queues it as pending. The same operation id with the same bytes
  // again writes nothing and returns the request, whatever the earlier row's status. Throws
  // invalidRequest (a broken payload rule, an erased owner, a cancelled project or operation),
  // conflictingOperation (the operation id already queued with other bytes), storageQuota (the
  // owner's payloads would pass the quota; reaching it exactly is allowed), the JSON reader's
  // error for bytes that are not JSON.
  LumtaraCheckpointRequest enqueue(const std::string& ownerID, std::string_view projectID, std::string payload) const;

  // A pending row that failed its checks and was marked blocked. Another program wrote the row,
  // so its operation id may be any bytes: at most kShownOperationIDBytes of them are read.
  struct BlockedRow {
    std::string operationID;  // as stored, cut to kShownOperationIDBytes
    bool operationIDCut = false;
    std::string reason;  // why the row can never be sent, e.g. "payload is not JSON"
  };
  using BlockedRowHandler = std::function<void(const BlockedRow&)>;
  static constexpr std::size_t kShownOperationIDBytes = 64;

  // The owner's oldest pending checkpoint that is not cancelled, checked again, or nothing.
  // Rows queued in the same millisecond come in the order they were queued: a later save needs
  // the revision an earlier one commits. Every pending row is checked on every call. A row that
  // fails its checks (bytes that do not match their hash, not JSON, nested too deep, not UTF-8,
  // over kMaxPayloadBytes, a project id that is not a UUID, an operation id that is not its
  // payload's, any payload rule broken) can never be sent, and left pending it would hold back
  // every later save of the owner: it is marked blocked, each in a write of its own that checks
  // the row again and leaves it as it is when another program has changed, sent or removed it
  // meanwhile, and `blocked` hears of it after the commit. The call then goes on past it. A
  // row's check reads its value sizes first and never more than one payload of at most
  // kMaxPayloadBytes. Throws the database's errors only.
  std::vector<LumtaraCheckpointRequest> pending(const std::string& ownerID,
                                                const BlockedRowHandler& blocked = nullptr) const;

  // Records the web service's receipt: the row becomes acknowledged, whatever its status. Throws
  // invalidReceipt (or the JSON reader's error) before writing, invalidRequest for an erased
  // owner or a cancelled project or operation. A row that no longer exists changes nothing.
  void acknowledge(const LumtaraCheckpointRequest& request, std::string_view receipt) const;

  // A pending row becomes blocked; any other row stays as it is. No error of its own.
  void block(const LumtaraCheckpointRequest& request) const;

  // True while the project's saves are cancelled for the owner, and for every project of an
  // erased owner.
  bool isProjectCancelled(const std::string& ownerID, std::string_view projectID) const;

  // Cancels the project's saves: its queued rows are removed, their operation ids and the
  // listed ones are refused from now on. At most 100 ids, each a UUID, else invalidRequest and
  // nothing written.
  void cancelProject(const std::string& ownerID, std::string_view projectID,
                     const std::vector<std::string>& operationIDs) const;

  // Lets new saves of a cancelled project in again; cancelled operations stay cancelled.
  // invalidRequest for an erased owner.
  void restoreProject(const std::string& ownerID, std::string_view projectID) const;

  // Lists the owner as erased, for good (the first erase's time is kept), and removes every
  // queued row of the owner.
  void erase(const std::string& ownerID) const;

  // Whether the owner's cloud-save data was erased. Runs on `db` inside the caller's
  // transaction, so the answer holds for the write that follows. True when the query yields
  // no row. Throws the database's errors unchanged.
  static bool isOwnerDeleted(platform::sqlite::Connection& db, const std::string& ownerID);

  // Whether the request's project or operation is cancelled for its owner, on the caller's
  // transaction as isOwnerDeleted.
  static bool isCancelled(platform::sqlite::Connection& db, const LumtaraCheckpointRequest& request);

  // Adds the queue's two migrations, in order, to a migrator other than the agent store's
  // (which lists them itself).
  static void registerIn(platform::sqlite::Migrator& migrator);

  static constexpr std::size_t kMaxCancelledOperationIDs = 100;

 private:
  // One read pass of pending: the head, and the rows found failing their checks.
  struct PendingPass;
  PendingPass readPending(const std::string& ownerID) const;
  void blockIfStillRefused(const std::string& ownerID, std::int64_t rowID, const BlockedRowHandler& blocked) const;

  store::AgentStore store_;
  platform::Now now_;
  std::uint64_t quotaBytes_;
};

}  // namespace quorlin::lumtara
