#include "QuorlinAgent/lumtara/LumtaraCheckpointQueue.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "QuorlinAgent/lumtara/LumtaraCheckpointSchema.h"
#include "QuorlinAgent/platform/Digest.h"
#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/platform/Text.h"
#include "QuorlinAgent/platform/sqlite/SQLiteError.h"

namespace quorlin::lumtara {

using platform::sqlite::Connection;
using QueueError = LumtaraCheckpointRequest::QueueError;

namespace {

std::string ownerHash(const std::string& ownerID) { return platform::sha256Hex(ownerID); }

std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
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

// Why a stored row can never be sent, as the diagnostic log says it.
constexpr const char* kPayloadTooLarge = "payload is over 64 MiB";
constexpr const char* kHashMismatch = "payload does not match its payload_hash";
constexpr const char* kProjectNotUUID = "project_id is not a UUID";
constexpr const char* kNotUTF8 = "payload is not valid UTF-8";
constexpr const char* kNotJSON = "payload is not JSON";
constexpr const char* kTooDeep = "payload nests too deep";
constexpr const char* kRuleBroken = "payload breaks a checkpoint rule";
constexpr const char* kOperationMismatch = "operation_id is not the payload's operationId";

constexpr std::size_t kUUIDBytes = 36;
constexpr std::size_t kHashBytes = 64;

// A text or BLOB value of one queue row, sized and read through an incremental BLOB handle:
// SQLite then reads only the bytes asked for, where a column read loads the whole value (up to
// the gigabyte SQLite allows) before its size can be looked at. Other programs write the table,
// so no value's size is taken on trust. Lives inside the caller's transaction; a writable one
// inside a write.
class StoredValue {
 public:
  enum class Access { read, write };

  // Throws the database's error.
  StoredValue(Connection& db, const char* column, std::int64_t rowID, Access access = Access::read) : db_(db.handle()) {
    int flags = access == Access::write ? 1 : 0;
    if (sqlite3_blob_open(db_, "main", "lumtara_checkpoint_queue", column, rowID, flags, &blob_) != SQLITE_OK)
      throw platform::sqlite::lastError(db_);
  }
  ~StoredValue() { sqlite3_blob_close(blob_); }
  StoredValue(const StoredValue&) = delete;
  StoredValue& operator=(const StoredValue&) = delete;

  std::size_t size() const { return static_cast<std::size_t>(sqlite3_blob_bytes(blob_)); }

  // The first `count` bytes, all of them when there are fewer: one copy, straight from the file.
  std::string read(std::size_t count) const {
    std::string bytes(std::min(count, size()), '\0');
    if (!bytes.empty() && sqlite3_blob_read(blob_, bytes.data(), static_cast<int>(bytes.size()), 0) != SQLITE_OK)
      throw platform::sqlite::lastError(db_);
    return bytes;
  }

  // Overwrites the value's first bytes; its size stays as it is.
  void overwrite(std::string_view bytes) {
    if (sqlite3_blob_write(blob_, bytes.data(), static_cast<int>(bytes.size()), 0) != SQLITE_OK)
      throw platform::sqlite::lastError(db_);
  }

 private:
  sqlite3* db_;
  sqlite3_blob* blob_ = nullptr;
};

// A column of a queue row as bytes: its size and at most its first `limit` bytes. A number or
// NULL, which another program may have stored, holds no bytes.
struct ColumnBytes {
  bool present = false;
  std::size_t size = 0;
  std::string bytes;

  bool is(std::string_view expected) const { return present && size == expected.size() && bytes == expected; }
};

ColumnBytes columnBytes(Connection& db, std::int64_t rowID, const char* column, std::string_view type,
                        std::size_t limit) {
  if (type != "text" && type != "blob") return {};
  StoredValue value(db, column, rowID);
  return {true, value.size(), value.read(limit)};
}

// The storage types of a row's four checked columns, in this order.
enum Column { operationColumn, projectColumn, payloadColumn, payloadHashColumn };
using ColumnTypes = std::array<std::string, 4>;

// The request a pending row holds, or why it can never be sent. Cheap refusals come first: the
// size before any byte of the payload is read, the hash before it is parsed.
std::variant<LumtaraCheckpointRequest, const char*> judgeRow(Connection& db, const std::string& ownerID,
                                                             std::int64_t rowID, const ColumnTypes& types,
                                                             const ColumnBytes& operation) {
  if (types[payloadColumn] != "text" && types[payloadColumn] != "blob") return kNotJSON;
  std::string payload;
  {
    StoredValue stored(db, "payload", rowID);
    if (stored.size() > LumtaraCheckpointRequest::kMaxPayloadBytes) return kPayloadTooLarge;
    payload = stored.read(stored.size());
  }
  auto hash = columnBytes(db, rowID, "payload_hash", types[payloadHashColumn], kHashBytes);
  if (!hash.is(LumtaraCheckpointRequest::digest(payload))) return kHashMismatch;
  auto project = columnBytes(db, rowID, "project_id", types[projectColumn], kUUIDBytes);
  if (!project.present || project.size != kUUIDBytes || !isUUID(project.bytes)) return kProjectNotUUID;
  // JSON text is UTF-8; the reader would refuse it too, as one more syntax error.
  if (!platform::isValidUTF8(payload)) return kNotUTF8;
  std::optional<LumtaraCheckpointRequest> request;
  try {
    request.emplace(ownerID, project.bytes, std::move(payload));
  } catch (const QueueError&) {
    return kRuleBroken;
  } catch (const platform::Error& error) {
    if (error.domain() != platform::kJsonErrorDomain) throw;
    return error.code() == platform::JsonErrorCode::tooDeep ? kTooDeep : kNotJSON;
  }
  // Acknowledging and blocking find the row by the payload's operation id: a row stored under
  // another one would be sent again on every drain and never leave the head of the queue.
  if (!operation.is(request->operationID())) return kOperationMismatch;
  return std::move(*request);
}

// Marks the row blocked when it is pending, inside the caller's write. "pending" and "blocked"
// are the same length, so the status is overwritten in place: an UPDATE rewrites the whole row
// through memory, payload and all, at twice its size, and a row another program wrote may hold
// up to the gigabyte SQLite allows.
void markBlocked(Connection& db, std::int64_t rowID) {
  {
    auto row = db.prepare("SELECT 1 FROM lumtara_checkpoint_queue WHERE rowid=? AND status='pending'");
    row.bind(1, rowID);
    if (!row.step()) return;
  }
  constexpr std::string_view kPending = "pending", kBlocked = "blocked";
  static_assert(kPending.size() == kBlocked.size());
  {
    StoredValue status(db, "status", rowID, StoredValue::Access::write);
    if (status.size() == kPending.size()) {
      status.overwrite(kBlocked);
      return;
    }
  }
  // Text stored as UTF-16 (a database another program created so) has other lengths.
  db.execute("UPDATE lumtara_checkpoint_queue SET status='blocked' WHERE rowid=? AND status='pending'", rowID);
}

// What the check of one row found: nothing when it is no longer a pending row of the owner.
struct RowCheck {
  bool found = false;
  std::optional<LumtaraCheckpointRequest> request;
  LumtaraCheckpointQueue::BlockedRow refusal;
};

RowCheck checkRow(Connection& db, const std::string& ownerID, std::int64_t rowID) {
  RowCheck check;
  ColumnTypes types;
  {
    // typeof() takes a value's type from the row's header, without reading the value.
    auto row = db.prepare(
        "SELECT typeof(operation_id), typeof(project_id), typeof(payload), typeof(payload_hash)\n"
        "FROM lumtara_checkpoint_queue\n"
        "WHERE rowid=? AND owner_id=? AND status='pending'");
    row.bindAll(rowID, ownerID);
    if (!row.step()) return check;
    for (int i = 0; i < 4; ++i) types[static_cast<std::size_t>(i)] = row.column<std::string>(i);
  }
  check.found = true;
  auto operation =
      columnBytes(db, rowID, "operation_id", types[operationColumn], LumtaraCheckpointQueue::kShownOperationIDBytes);
  auto verdict = judgeRow(db, ownerID, rowID, types, operation);
  if (auto* request = std::get_if<LumtaraCheckpointRequest>(&verdict)) {
    check.request = std::move(*request);
    return check;
  }
  check.refusal.operationIDCut = operation.size > operation.bytes.size();
  check.refusal.operationID = std::move(operation.bytes);
  check.refusal.reason = std::get<const char*>(verdict);
  return check;
}

}  // namespace

struct LumtaraCheckpointQueue::PendingPass {
  std::optional<LumtaraCheckpointRequest> head;
  std::vector<std::int64_t> refused;  // rowids
};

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

std::vector<LumtaraCheckpointRequest> LumtaraCheckpointQueue::pending(const std::string& ownerID,
                                                                      const BlockedRowHandler& blocked) const {
  // A pass that blocked rows reads again: a blocked row that another program changed in between
  // may be a valid save again, older than the head this pass chose.
  for (;;) {
    auto pass = readPending(ownerID);
    if (pass.refused.empty()) {
      if (!pass.head) return {};
      return {std::move(*pass.head)};
    }
    for (std::int64_t rowID : pass.refused) blockIfStillRefused(ownerID, rowID, blocked);
  }
}

LumtaraCheckpointQueue::PendingPass LumtaraCheckpointQueue::readPending(const std::string& ownerID) const {
  return store_.dbWriter().read([&](Connection& db) {
    PendingPass pass;
    if (isOwnerDeleted(db, ownerID)) return pass;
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
    for (std::int64_t rowID : rowIDs) {
      // The read transaction keeps every row the first query saw.
      auto check = checkRow(db, ownerID, rowID);
      if (!check.found) continue;
      if (!check.request) {
        pass.refused.push_back(rowID);
        continue;
      }
      // Every row is checked, also those behind the first kept one.
      if (!pass.head && !isCancelled(db, *check.request)) pass.head = std::move(check.request);
    }
    return pass;
  });
}

void LumtaraCheckpointQueue::blockIfStillRefused(const std::string& ownerID, std::int64_t rowID,
                                                 const BlockedRowHandler& blocked) const {
  // The row is checked again under the write lock: another program may have sent, cancelled,
  // removed or mended it since the read, and only a row that still fails is blocked.
  auto refusal = store_.dbWriter().write([&](Connection& db) -> std::optional<BlockedRow> {
    auto check = checkRow(db, ownerID, rowID);
    if (!check.found || check.request) return std::nullopt;
    markBlocked(db, rowID);
    return std::move(check.refusal);
  });
  if (refusal && blocked) blocked(*refusal);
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
    std::int64_t rowID = 0;
    {
      auto row = db.prepare(
          "SELECT rowid FROM lumtara_checkpoint_queue WHERE owner_id=? AND operation_id=? AND status='pending'");
      row.bindAll(request.ownerID(), request.operationID());
      if (!row.step()) return;
      rowID = row.column<std::int64_t>(0);
    }
    markBlocked(db, rowID);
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
