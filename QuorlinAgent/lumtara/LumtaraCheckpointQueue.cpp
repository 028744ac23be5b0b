#include "QuorlinAgent/lumtara/LumtaraCheckpointQueue.h"

#include <cctype>
#include <cstdint>
#include <optional>
#include <span>

#include "QuorlinAgent/lumtara/LumtaraCheckpointSchema.h"
#include "QuorlinAgent/platform/Digest.h"
#include "QuorlinAgent/platform/Text.h"

namespace quorlin::lumtara {

using platform::sqlite::Connection;
using platform::sqlite::Statement;
using QueueError = LumtaraCheckpointRequest::QueueError;

namespace {

std::string ownerHash(const std::string& ownerID) { return platform::sha256Hex(ownerID); }

std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A BLOB (or text) column read straight into a string, without a copy through a vector: the
// payloads run to 64 MiB.
std::string blobText(const Statement& statement, int index) {
  auto* data = static_cast<const char*>(sqlite3_column_blob(statement.handle(), index));
  auto size = sqlite3_column_bytes(statement.handle(), index);
  return data ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// One EXISTS query; no row at all counts as true, so a broken answer never lets work through.
template <class... Arguments>
bool exists(Connection& db, const char* sql, const Arguments&... arguments) {
  auto statement = db.prepare(sql);
  statement.bindAll(arguments...);
  if (!statement.step()) return true;
  return statement.column<std::int64_t>(0) != 0;
}

bool isUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphenPlace ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

}  // namespace

LumtaraCheckpointQueue::LumtaraCheckpointQueue(store::AgentStore store, platform::Now now, std::uint64_t quotaBytes)
    : store_(std::move(store)), now_(std::move(now)), quotaBytes_(quotaBytes) {}

bool LumtaraCheckpointQueue::isOwnerDeleted(Connection& db, const std::string& ownerID) {
  return exists(db, "SELECT EXISTS(SELECT 1 FROM lumtara_checkpoint_deleted_owners WHERE owner_id=?)",
                ownerHash(ownerID));
}

bool LumtaraCheckpointQueue::isCancelled(Connection& db, const LumtaraCheckpointRequest& request) {
  auto hash = ownerHash(request.ownerID());
  bool project = exists(db,
                        "SELECT EXISTS(SELECT 1 FROM lumtara_cancelled_projects WHERE owner_hash=? AND project_id=? "
                        "AND restored_at IS NULL)",
                        hash, request.projectID());
  bool operation = exists(db,
                          "SELECT EXISTS(SELECT 1 FROM lumtara_cancelled_operations WHERE owner_hash=? AND "
                          "operation_id=?)",
                          hash, request.operationID());
  return project || operation;
}

void LumtaraCheckpointQueue::registerIn(platform::sqlite::Migrator& migrator) {
  LumtaraCheckpointSchema::registerIn(migrator);
}

LumtaraCheckpointRequest LumtaraCheckpointQueue::enqueue(const std::string& ownerID, std::string_view projectID,
                                                         std::string payload) const {
  LumtaraCheckpointRequest request(ownerID, projectID, std::move(payload));
  auto now = now_();
  store_.dbWriter().write([&](Connection& db) {
    if (isOwnerDeleted(db, ownerID)) throw QueueError::invalidRequest();
    if (isCancelled(db, request)) throw QueueError::invalidRequest();
    auto existing = db.prepare("SELECT payload_hash FROM lumtara_checkpoint_queue WHERE owner_id=? AND operation_id=?");
    existing.bindAll(ownerID, request.operationID());
    if (existing.step()) {
      // The same save queued again is no error: the earlier row stands, whatever its status.
      if (existing.column<std::string>(0) == request.payloadHash()) return;
      throw QueueError::conflictingOperation();
    }
    auto total = db.prepare("SELECT coalesce(sum(length(payload)),0) FROM lumtara_checkpoint_queue WHERE owner_id=?");
    total.bind(1, ownerID);
    std::uint64_t queued = total.step() ? static_cast<std::uint64_t>(total.column<std::int64_t>(0)) : 0;
    if (queued + request.payload().size() > quotaBytes_) throw QueueError::storageQuota();
    db.execute(
        "INSERT INTO lumtara_checkpoint_queue (operation_id,owner_id,project_id,payload,payload_hash,created_at) "
        "VALUES (?,?,?,?,?,?)",
        request.operationID(), ownerID, request.projectID(), bytesOf(request.payload()), request.payloadHash(), now);
  });
  return request;
}

std::vector<LumtaraCheckpointRequest> LumtaraCheckpointQueue::pending(const std::string& ownerID) const {
  return store_.dbWriter().read([&](Connection& db) -> std::vector<LumtaraCheckpointRequest> {
    if (isOwnerDeleted(db, ownerID)) return {};
    // rowid breaks ties of created_at, which keeps milliseconds only: two saves of one
    // millisecond must go in the order they were queued, or the later one is refused for the
    // revision the earlier one has not committed yet and is blocked for good.
    // The order comes from the keys alone and each payload is read on its own, so that the sort
    // carries no payload and one payload at a time is held: a payload may be 64 MiB.
    auto order = db.prepare(
        "SELECT rowid FROM lumtara_checkpoint_queue WHERE owner_id=? AND status='pending' ORDER BY created_at, rowid");
    order.bind(1, ownerID);
    std::vector<std::int64_t> rowIDs;
    while (order.step()) rowIDs.push_back(order.column<std::int64_t>(0));
    std::optional<LumtaraCheckpointRequest> first;
    for (std::int64_t rowID : rowIDs) {
      std::string projectID, payload, payloadHash;
      {
        auto row = db.prepare("SELECT project_id, payload, payload_hash FROM lumtara_checkpoint_queue WHERE rowid=?");
        row.bind(1, rowID);
        // The read transaction keeps every row the first query saw.
        if (!row.step()) continue;
        projectID = row.column<std::string>(0);
        payload = blobText(row, 1);
        payloadHash = row.column<std::string>(2);
      }  // SQLite's own copy of the payload goes with the statement's reset
      if (LumtaraCheckpointRequest::digest(payload) != payloadHash) throw QueueError::invalidRequest();
      LumtaraCheckpointRequest request(ownerID, projectID, std::move(payload));
      // Every row is checked, also those behind the first kept one.
      if (!first && !isCancelled(db, request)) first = std::move(request);
    }
    if (!first) return {};
    return {std::move(*first)};
  });
}

void LumtaraCheckpointQueue::acknowledge(const LumtaraCheckpointRequest& request, std::string_view receipt) const {
  request.validateReceipt(receipt);
  std::string receiptBytes(receipt);
  store_.dbWriter().write([&](Connection& db) {
    if (isOwnerDeleted(db, request.ownerID())) throw QueueError::invalidRequest();
    if (isCancelled(db, request)) throw QueueError::invalidRequest();
    db.execute(
        "UPDATE lumtara_checkpoint_queue SET status='acknowledged',receipt=? WHERE owner_id=? AND operation_id=? AND "
        "payload_hash=?",
        bytesOf(receiptBytes), request.ownerID(), request.operationID(), request.payloadHash());
  });
}

void LumtaraCheckpointQueue::block(const LumtaraCheckpointRequest& request) const {
  store_.dbWriter().write([&](Connection& db) {
    db.execute(
        "UPDATE lumtara_checkpoint_queue SET status='blocked' WHERE owner_id=? AND operation_id=? AND status='pending'",
        request.ownerID(), request.operationID());
  });
}

bool LumtaraCheckpointQueue::isProjectCancelled(const std::string& ownerID, std::string_view projectID) const {
  auto project = platform::asciiLowercased(projectID);
  return store_.dbWriter().read([&](Connection& db) {
    if (isOwnerDeleted(db, ownerID)) return true;
    return exists(db,
                  "SELECT EXISTS(SELECT 1 FROM lumtara_cancelled_projects WHERE owner_hash=? AND project_id=? AND "
                  "restored_at IS NULL)",
                  ownerHash(ownerID), project);
  });
}

void LumtaraCheckpointQueue::cancelProject(const std::string& ownerID, std::string_view projectID,
                                           const std::vector<std::string>& operationIDs) const {
  if (operationIDs.size() > kMaxCancelledOperationIDs) throw QueueError::invalidRequest();
  for (const auto& id : operationIDs)
    if (!isUUID(id)) throw QueueError::invalidRequest();
  auto hash = ownerHash(ownerID);
  auto project = platform::asciiLowercased(projectID);
  store_.dbWriter().write([&](Connection& db) {
    db.execute(
        "INSERT INTO lumtara_cancelled_projects(owner_hash,project_id) VALUES (?,?) ON CONFLICT(owner_hash,project_id) "
        "DO UPDATE SET restored_at=NULL",
        hash, project);
    db.execute(
        "INSERT OR IGNORE INTO lumtara_cancelled_operations(owner_hash,operation_id) SELECT ?,operation_id FROM "
        "lumtara_checkpoint_queue WHERE owner_id=? AND project_id=?",
        hash, ownerID, project);
    for (const auto& id : operationIDs)
      db.execute("INSERT OR IGNORE INTO lumtara_cancelled_operations(owner_hash,operation_id) VALUES (?,?)", hash,
                 platform::asciiLowercased(id));
    db.execute("DELETE FROM lumtara_checkpoint_queue WHERE owner_id=? AND project_id=?", ownerID, project);
  });
}

void LumtaraCheckpointQueue::restoreProject(const std::string& ownerID, std::string_view projectID) const {
  auto project = platform::asciiLowercased(projectID);
  auto now = now_();
  store_.dbWriter().write([&](Connection& db) {
    if (isOwnerDeleted(db, ownerID)) throw QueueError::invalidRequest();
    db.execute("UPDATE lumtara_cancelled_projects SET restored_at=? WHERE owner_hash=? AND project_id=?", now,
               ownerHash(ownerID), project);
  });
}

void LumtaraCheckpointQueue::erase(const std::string& ownerID) const {
  auto now = now_();
  store_.dbWriter().write([&](Connection& db) {
    db.execute("INSERT OR IGNORE INTO lumtara_checkpoint_deleted_owners(owner_id,deleted_at) VALUES (?,?)",
               ownerHash(ownerID), now);
    db.execute("DELETE FROM lumtara_checkpoint_queue WHERE owner_id=?", ownerID);
  });
}

}  // namespace quorlin::lumtara
