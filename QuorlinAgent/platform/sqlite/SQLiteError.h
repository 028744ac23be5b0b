#pragma once

#include <sqlite3.h>

#include <string>

#include "QuorlinAgent/platform/Error.h"

namespace quorlin::platform::sqlite {

// Every failure of the database layer is an Error of this domain. Its code is SQLite's
// extended result code (SQLITE_BUSY, SQLITE_CONSTRAINT_UNIQUE, ...) and its message is
// sqlite3_errmsg, so callers can tell a busy file from a broken constraint.
inline constexpr const char* kErrorDomain = "SQLite";

// The error of the last failed call on `db`.
Error lastError(sqlite3* db);

// An error that SQLite itself did not raise: a misused API (SQLITE_MISUSE) or a column value of
// the wrong kind for the reader (SQLITE_MISMATCH, "decoding error").
Error layerError(int code, std::string message);

}  // namespace quorlin::platform::sqlite
