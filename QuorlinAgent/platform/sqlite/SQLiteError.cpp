/*
 * Builds this layer's Errors in the SQLite domain, either from a connection's last failure or from
 * a code and message the layer chooses.
 */
#include "QuorlinAgent/platform/sqlite/SQLiteError.h"

namespace quorlin::platform::sqlite {

Error lastError(sqlite3* db) {
  // With no handle there is no message to read, so out-of-memory is reported.
  if (!db) return Error(kErrorDomain, SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM));
  return Error(kErrorDomain, sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

Error layerError(int code, std::string message) { return Error(kErrorDomain, code, std::move(message)); }

}  // namespace quorlin::platform::sqlite
