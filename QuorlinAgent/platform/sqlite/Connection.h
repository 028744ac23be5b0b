#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "QuorlinAgent/platform/sqlite/Statement.h"

namespace quorlin::platform::sqlite {

// One SQLite connection (RAII over sqlite3*). Not thread-safe: it is used by one thread at a
// time, which the ConnectionPool guarantees for the connections it hands out. Code outside
// the pool receives a Connection& inside ConnectionPool::read / write and must not keep it.
class Connection {
 public:
  enum class Mode {
    readWriteCreate,  // read and write; the file is created when missing (its folder is not)
    readOnly,
  };

  // Opens the file with extended result codes on and, as on every connection of the agent,
  // foreign keys enforced and a busy wait: a statement that finds the file locked by another
  // connection retries every half millisecond for up to `busyTimeout` before failing with
  // SQLITE_BUSY.
  // Throws the open's error (e.g. SQLITE_CANTOPEN for a missing folder).
  Connection(const std::filesystem::path& path, Mode mode, std::chrono::milliseconds busyTimeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Compiles exactly one statement; text after it (other than white space and comments) is
  // refused with SQLITE_MISUSE so that nothing is silently left unrun. The connection keeps the
  // compiled statement of each SQL text (up to kCachedStatements texts) and lends it out again,
  // reset and with no bindings, once the Statement made from it ends; a text whose statement is
  // still in use is compiled afresh, so two live statements never share one.
  Statement prepare(std::string_view sql);
  static constexpr std::size_t kCachedStatements = 64;

  // Runs one statement with the arguments bound to ?1, ?2, ... and steps it to its end;
  // rows it yields are dropped.
  template <class... Arguments>
  void execute(std::string_view sql, const Arguments&... arguments) {
    auto statement = prepare(sql);
    statement.bindAll(arguments...);
    while (statement.step()) {
    }
  }

  // Runs SQL text of one or more statements that take no arguments (schema changes, pragmas).
  // Compiled each time: for one statement run often, use execute.
  void exec(const char* sql);

  // Runs `body` inside a savepoint: released when the body returns, rolled back to (and then
  // released) when it throws, and the exception passed on. Nests. This is how a part of a write
  // transaction is undone without giving up the whole transaction.
  template <class Body>
  auto savepoint(Body&& body) -> std::invoke_result_t<Body&, Connection&>;

  // Rows changed by the last INSERT, UPDATE or DELETE; rowid of the last INSERT.
  std::int64_t changes() const;
  std::int64_t lastInsertRowID() const;
  // Rows changed by every INSERT, UPDATE and DELETE since the connection opened.
  std::int64_t totalChanges() const;
  // True between BEGIN and COMMIT/ROLLBACK.
  bool inTransaction() const;

  sqlite3* handle() const noexcept { return db_; }

  // Rolls back an open transaction, if any, without throwing: the clean-up of a failed
  // transaction must not hide the error that failed it.
  void rollbackQuietly() noexcept;

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };

  static int waitForLock(void* context, int attempts) noexcept;

  sqlite3* db_ = nullptr;
  std::chrono::milliseconds busyTimeout_{0};
  std::chrono::steady_clock::time_point busySince_;
  // Nodes of an unordered_map stay where they are, so a Statement may point at its slot.
  std::unordered_map<std::string, detail::StatementSlot, TextHash, std::equal_to<>> statements_;
};

template <class Body>
auto Connection::savepoint(Body&& body) -> std::invoke_result_t<Body&, Connection&> {
  exec("SAVEPOINT quorlin_savepoint");
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Body&, Connection&>>) {
      body(*this);
      exec("RELEASE quorlin_savepoint");
    } else {
      auto result = body(*this);
      exec("RELEASE quorlin_savepoint");
      return result;
    }
  } catch (...) {
    // ROLLBACK TO undoes the savepoint's work but keeps it open; RELEASE then removes it. A
    // failure here means SQLite has already rolled back the enclosing transaction.
    sqlite3_exec(db_, "ROLLBACK TO quorlin_savepoint; RELEASE quorlin_savepoint", nullptr, nullptr, nullptr);
    throw;
  }
}

}  // namespace quorlin::platform::sqlite
