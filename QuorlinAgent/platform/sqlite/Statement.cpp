/*
 * Wraps one compiled SQLite statement. Values go in through typed bind calls, and step() moves
 * through the rows. Each typed reader checks the column's storage class before reading, so a wrong
 * kind or a NULL becomes a SQLITE_MISMATCH error instead of being converted silently. A statement
 * either owns its handle and finalizes it, or borrows it from a connection's slot and hands it
 * back reset and unbound. Every failing SQLite call is turned into the connection's last error and
 * thrown.
 */
#include "QuorlinAgent/platform/sqlite/Statement.h"

#include <utility>

#include "QuorlinAgent/platform/StoreDate.h"

namespace quorlin::platform::sqlite {
namespace {

// Any type code other than the four value kinds is named "NULL".
const char* kindName(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "an integer";
    case SQLITE_FLOAT:
      return "a real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "a blob";
    default:
      return "NULL";
  }
}

}  // namespace

Statement::~Statement() { release(); }

// The moved-from statement is left with null pointers, so its destructor finalizes nothing and
// returns no slot.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      statement_(std::exchange(other.statement_, nullptr)),
      slot_(std::exchange(other.slot_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    statement_ = std::exchange(other.statement_, nullptr);
    slot_ = std::exchange(other.slot_, nullptr);
  }
  return *this;
}

// An owned handle is finalized; finalizing a null handle, as after a move, does nothing. A
// borrowed handle is reset and its slot is marked free, so the connection can lend it again.
void Statement::release() noexcept {
  if (!slot_) {
    sqlite3_finalize(statement_);
    return;
  }
  // Reset ends the read or write the statement had open; the next user binds afresh.
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
  slot_->lent = false;
  slot_ = nullptr;
}

void Statement::check(int resultCode) const {
  if (resultCode != SQLITE_OK) throw lastError(db_);
}

Statement& Statement::bind(int index, std::nullptr_t) {
  check(sqlite3_bind_null(statement_, index));
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // A null data pointer would bind NULL; an empty string_view may carry one.
  check(sqlite3_bind_text64(statement_, index, text.empty() ? "" : text.data(), text.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, const char* text) {
  if (!text) return bind(index, nullptr);
  return bind(index, std::string_view(text));
}

Statement& Statement::bind(int index, double value) {
  check(sqlite3_bind_double(statement_, index, value));
  return *this;
}

// A zero-length zeroblob keeps an empty Blob as x'' and not NULL, even when the empty span has a
// null data pointer.
Statement& Statement::bind(int index, std::span<const std::uint8_t> blob) {
  if (blob.empty()) {
    check(sqlite3_bind_zeroblob(statement_, index, 0));
    return *this;
  }
  check(sqlite3_bind_blob64(statement_, index, blob.data(), blob.size(), SQLITE_TRANSIENT));
  return *this;
}

// The date is stored as text in the formatStoreDate form, which readDate parses back.
Statement& Statement::bind(int index, Date date) { return bind(index, formatStoreDate(date)); }

Statement& Statement::bindInt64(int index, std::int64_t value) {
  check(sqlite3_bind_int64(statement_, index, value));
  return *this;
}

// The error is read before the reset, so the thrown message belongs to the failed step, and the
// reset then leaves the statement ready to run again.
bool Statement::step() {
  int result = sqlite3_step(statement_);
  if (result == SQLITE_ROW) return true;
  if (result == SQLITE_DONE) return false;
  Error error = lastError(db_);
  sqlite3_reset(statement_);
  throw error;
}

void Statement::reset() {
  // sqlite3_reset repeats the last step's error, which was already reported by step().
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

int Statement::columnCount() const { return sqlite3_column_count(statement_); }

std::string Statement::columnName(int index) const {
  const char* name = sqlite3_column_name(statement_, index);
  return name ? name : "";
}

// This is a linear scan, so if two result columns share a name, the first one wins.
int Statement::columnIndex(std::string_view name) const {
  int count = columnCount();
  for (int index = 0; index < count; ++index) {
    const char* columnName = sqlite3_column_name(statement_, index);
    if (columnName && name == columnName) return index;
  }
  throw layerError(SQLITE_MISMATCH, "no result column named '" + std::string(name) + "'");
}

bool Statement::isNull(int index) const { return columnType(index) == SQLITE_NULL; }

// A bad index, including any index on a statement with no result columns, becomes SQLITE_RANGE
// before SQLite is asked.
int Statement::columnType(int index) const {
  if (index < 0 || index >= columnCount())
    throw layerError(SQLITE_RANGE, "no result column at index " + std::to_string(index));
  return sqlite3_column_type(statement_, index);
}

void Statement::throwDecodingError(int index, const char* expected) const {
  throw layerError(SQLITE_MISMATCH, "could not decode column '" + columnName(index) + "': expected " + expected +
                                        ", found " + kindName(sqlite3_column_type(statement_, index)));
}

// Checking the type first stops SQLite from turning a number into text. A null pointer after a
// TEXT type means the read itself failed. The length comes from column_bytes, so embedded zero
// bytes are kept.
std::string Statement::readText(int index) const {
  if (columnType(index) != SQLITE_TEXT) throwDecodingError(index, "text");
  auto text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
  if (!text) throw lastError(db_);
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, index)));
}

std::int64_t Statement::readInt64(int index) const {
  if (columnType(index) != SQLITE_INTEGER) throwDecodingError(index, "an integer");
  return sqlite3_column_int64(statement_, index);
}

// An INTEGER is accepted and widened; a stored 5 reads as 5.0.
double Statement::readDouble(int index) const {
  int type = columnType(index);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) throwDecodingError(index, "a number");
  return sqlite3_column_double(statement_, index);
}

// SQLite gives a null pointer for a zero-length blob, so the empty case returns before the null
// check and is not taken as a failure.
Blob Statement::readBlob(int index) const {
  if (columnType(index) != SQLITE_BLOB) throwDecodingError(index, "a blob");
  auto data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, index));
  auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, index));
  if (size == 0) return {};
  if (!data) throw lastError(db_);
  return Blob(data, data + size);
}

// The type is checked here so that a non-text value names "a date" in its error. Text that
// parseStoreDate rejects gets its own message quoting the value.
Date Statement::readDate(int index) const {
  if (columnType(index) != SQLITE_TEXT) throwDecodingError(index, "a date");
  auto text = readText(index);
  auto date = parseStoreDate(text);
  if (!date)
    throw layerError(SQLITE_MISMATCH,
                     "could not decode column '" + columnName(index) + "': '" + text + "' is not a date");
  return *date;
}

}  // namespace quorlin::platform::sqlite
