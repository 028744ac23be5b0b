#pragma once

#include <sqlite3.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "QuorlinAgent/platform/Clock.h"
#include "QuorlinAgent/platform/sqlite/SQLiteError.h"

namespace quorlin::platform::sqlite {

// The bytes of a BLOB column.
using Blob = std::vector<std::uint8_t>;

namespace detail {
// A compiled statement a Connection keeps for its SQL text, lent to one Statement at a time.
struct StatementSlot {
  sqlite3_stmt* statement = nullptr;
  bool lent = false;
};
}  // namespace detail

// One prepared statement (RAII over sqlite3_stmt). Made by Connection::prepare, move-only, and
// used on one thread at a time; it must not outlive its Connection.
//
// Values reach SQL only through bound parameters: never build SQL text from values.
//
//   auto statement = db.prepare("SELECT title, updated_at FROM gravellion_sheets WHERE id = ?");
//   statement.bind(1, id);
//   while (statement.step()) {
//     auto title = statement.column<std::string>("title");
//     auto updatedAt = statement.column<Date>(1);
//   }
//
// Failures throw Error (domain "SQLite", see SQLiteError.h).
class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* statement) noexcept : db_(db), statement_(statement) {}
  // A statement lent from `slot` of its connection: when it ends it is reset, its bindings are
  // cleared and it goes back to the slot instead of being finalized.
  Statement(sqlite3* db, detail::StatementSlot& slot) noexcept : db_(db), statement_(slot.statement), slot_(&slot) {}
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binding. Indexes start at 1, as in SQLite. Text and blobs are copied, so the argument
  // need not outlive the call. Empty text binds '' and an empty Blob binds x'', never NULL.
  // A Date binds its store text form (StoreDate.h); bool binds 0 or 1; an absent optional
  // binds NULL.
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text);  // nullptr binds NULL
  Statement& bind(int index, double value);
  Statement& bind(int index, std::span<const std::uint8_t> blob);
  Statement& bind(int index, const Blob& blob) { return bind(index, std::span<const std::uint8_t>(blob)); }
  Statement& bind(int index, Date date);
  template <std::integral Integer>
  Statement& bind(int index, Integer value);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value);

  // Binds the arguments to parameters 1, 2, ... in order.
  template <class... Arguments>
  Statement& bindAll(const Arguments&... arguments);

  // Runs the statement to its next row: true when a row is ready to read, false when the
  // statement has finished. Stepping a finished statement runs it again.
  bool step();

  // Makes the statement ready to run again and clears every binding to NULL.
  void reset();

  int columnCount() const;
  std::string columnName(int index) const;
  // The index of the result column called `name` (exact, case-sensitive); throws
  // SQLITE_MISMATCH when there is none.
  int columnIndex(std::string_view name) const;
  bool isNull(int index) const;

  // Reads a column of the current row. T is one of std::string, std::int64_t, int, double,
  // bool, Blob, Date, or std::optional of one of them. A non-optional reader throws the
  // decoding error (SQLITE_MISMATCH) for NULL and for a value of the wrong kind: text for
  // std::string and Date (in a form parseStoreDate reads), an integer for the integer types and
  // bool, an integer or a real for double, a blob for Blob. Column indexes start at 0.
  template <class T>
  T column(int index) const;
  template <class T>
  T column(std::string_view name) const {
    return column<T>(columnIndex(name));
  }

  sqlite3_stmt* handle() const noexcept { return statement_; }

 private:
  Statement& bindInt64(int index, std::int64_t value);
  void check(int resultCode) const;
  [[noreturn]] void throwDecodingError(int index, const char* expected) const;
  int columnType(int index) const;
  std::string readText(int index) const;
  std::int64_t readInt64(int index) const;
  double readDouble(int index) const;
  Blob readBlob(int index) const;
  Date readDate(int index) const;
  void release() noexcept;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
  detail::StatementSlot* slot_ = nullptr;
};

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <std::integral Integer>
Statement& Statement::bind(int index, Integer value) {
  if constexpr (std::is_same_v<Integer, bool>) {
    return bindInt64(index, value ? 1 : 0);
  } else if constexpr (std::is_unsigned_v<Integer> && sizeof(Integer) >= sizeof(std::int64_t)) {
    // SQLite integers are signed 64-bit; a larger unsigned value would silently wrap.
    if (value > static_cast<std::uint64_t>(INT64_MAX))
      throw layerError(SQLITE_MISMATCH,
                       "parameter " + std::to_string(index) + " is too large for a 64-bit signed integer");
    return bindInt64(index, static_cast<std::int64_t>(value));
  } else {
    return bindInt64(index, static_cast<std::int64_t>(value));
  }
}

template <class T>
Statement& Statement::bind(int index, const std::optional<T>& value) {
  if (!value) return bind(index, nullptr);
  return bind(index, *value);
}

template <class... Arguments>
Statement& Statement::bindAll(const Arguments&... arguments) {
  int index = 0;
  (bind(++index, arguments), ...);
  return *this;
}

template <class T>
T Statement::column(int index) const {
  if constexpr (detail::IsOptional<T>::value) {
    if (isNull(index)) return std::nullopt;
    return column<typename T::value_type>(index);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return readText(index);
  } else if constexpr (std::is_same_v<T, bool>) {
    return readInt64(index) != 0;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return readInt64(index);
  } else if constexpr (std::is_same_v<T, int>) {
    auto value = readInt64(index);
    if (value < INT32_MIN || value > INT32_MAX) throwDecodingError(index, "a 32-bit integer");
    return static_cast<int>(value);
  } else if constexpr (std::is_same_v<T, double>) {
    return readDouble(index);
  } else if constexpr (std::is_same_v<T, Blob>) {
    return readBlob(index);
  } else if constexpr (std::is_same_v<T, Date>) {
    return readDate(index);
  } else {
    static_assert(!sizeof(T), "no column reader for this type");
  }
}

}  // namespace quorlin::platform::sqlite
