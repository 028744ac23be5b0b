#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "QuorlinAgent/platform/sqlite/Connection.h"

namespace quorlin::platform::sqlite {

// The connections of one database file: a single writer and up to `maximumReaderCount`
// read-only readers, all in write-ahead-log mode so that readers never wait for the writer.
// Every connection enforces foreign keys and waits up to `busyTimeout` for a lock held by
// another pool or process, so concurrent writers on the one file queue up instead of failing.
//
// Thread-safe: read and write may be called from any thread. Writes are serialised on the
// writer; reads run in parallel on the readers (opened on first need).
//
//   pool.write([&](Connection& db) {
//     auto row = db.prepare("SELECT data FROM lumtara_projects WHERE id = ?");
//     ...                                   // read, change, and
//     db.execute("UPDATE lumtara_projects SET data = ? WHERE id = ?", data, id);
//   });                                     // one transaction: no other writer in between
//
// Do not keep the Connection& beyond the call. Do not call write from inside a write on the
// same thread (it throws SQLITE_MISUSE rather than deadlock); use Connection::savepoint for a
// nested unit. A read inside a write runs on a reader and does not see the uncommitted write.
class ConnectionPool {
 public:
  struct Configuration {
    int maximumReaderCount = 5;
    std::chrono::milliseconds busyTimeout{5000};
  };

  // Opens the writer on `path` (creating the file, not its folder) and puts the file in WAL
  // mode. Throws the open's error.
  explicit ConnectionPool(const std::filesystem::path& path) : ConnectionPool(path, Configuration{}) {}
  ConnectionPool(const std::filesystem::path& path, Configuration configuration);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Runs `body` on a free reader inside a deferred read transaction, so every statement of the
  // body sees one snapshot of the file. Waits while all readers are busy. Returns what the
  // body returns; an exception of the body ends the transaction and is passed on.
  template <class Body>
  auto read(Body&& body) -> std::invoke_result_t<Body&, Connection&>;

  // Runs `body` on the writer inside BEGIN IMMEDIATE ... COMMIT. IMMEDIATE takes the file's
  // write lock before the body reads anything, so a read-modify-write cannot interleave with
  // another writer of any pool or process. When the body throws, or the commit fails, the
  // transaction is rolled back and the exception passed on; nothing of it is kept. The commit
  // goes through the current task's CommitFence: a check that throws rolls it back the same way.
  template <class Body>
  auto write(Body&& body) -> std::invoke_result_t<Body&, Connection&>;

  // Runs `body` on the writer, serialised with every write, but with no transaction: for
  // work that must manage its own transactions or set pragmas that have no effect inside one
  // (the migrator). The body must leave no transaction open; one left open is rolled back.
  template <class Body>
  auto writeWithoutTransaction(Body&& body) -> std::invoke_result_t<Body&, Connection&>;

  // Closes the pool for good: waits for the read and the write under way to end, then closes
  // the readers and, last, the writer. The writer is the one connection that may fold the
  // write-ahead log back into the file and remove it, which SQLite does only when the last
  // connection of all processes to the file closes. Every later read or write, and every read
  // still waiting for a reader, fails with SQLITE_MISUSE "the database is closed"; so does a
  // write that a read under way starts. Idempotent; the destructor calls it. Must not be called
  // from inside a read or a write of this pool.
  void close() noexcept;

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  // A reader held for the length of one read; given back to the pool when it ends.
  class ReaderLease {
   public:
    ReaderLease(ConnectionPool& pool, std::unique_ptr<Connection> connection)
        : pool_(pool), connection_(std::move(connection)) {}
    ~ReaderLease() { pool_.giveBack(std::move(connection_)); }
    ReaderLease(const ReaderLease&) = delete;
    ReaderLease& operator=(const ReaderLease&) = delete;
    Connection& connection() { return *connection_; }

   private:
    ConnectionPool& pool_;
    std::unique_ptr<Connection> connection_;
  };

  // Holds the writer for one write; refuses a nested write on the same thread.
  class WriterLease {
   public:
    explicit WriterLease(ConnectionPool& pool);
    ~WriterLease();
    WriterLease(const WriterLease&) = delete;
    WriterLease& operator=(const WriterLease&) = delete;
    Connection& connection() { return *pool_.writer_; }

   private:
    ConnectionPool& pool_;
    std::unique_lock<std::mutex> lock_;
  };

  std::unique_ptr<Connection> takeReader();
  void giveBack(std::unique_ptr<Connection> reader) noexcept;

  template <class Body>
  static auto inTransaction(Connection& db, const char* begin, bool fenced, Body& body)
      -> std::invoke_result_t<Body&, Connection&>;
  // Commits the open transaction, if any; `fenced` puts it through the task's CommitFence.
  static void commit(Connection& db, bool fenced, std::int64_t changesBefore);

  std::filesystem::path path_;
  Configuration configuration_;

  std::mutex writerMutex_;
  std::atomic<std::thread::id> writerThread_{};
  std::unique_ptr<Connection> writer_;
  bool writesClosed_ = false;  // under writerMutex_

  std::mutex readersMutex_;
  std::condition_variable readerFreed_;
  std::vector<std::unique_ptr<Connection>> freeReaders_;
  int openReaderCount_ = 0;  // free and leased
  bool closed_ = false;      // under readersMutex_
};

template <class Body>
auto ConnectionPool::inTransaction(Connection& db, const char* begin, bool fenced, Body& body)
    -> std::invoke_result_t<Body&, Connection&> {
  // Compiled once per connection, as every statement run through execute is.
  db.execute(begin);
  std::int64_t changesBefore = db.totalChanges();
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Body&, Connection&>>) {
      body(db);
      commit(db, fenced, changesBefore);
    } else {
      auto result = body(db);
      commit(db, fenced, changesBefore);
      return result;
    }
  } catch (...) {
    db.rollbackQuietly();
    throw;
  }
}

template <class Body>
auto ConnectionPool::read(Body&& body) -> std::invoke_result_t<Body&, Connection&> {
  ReaderLease lease(*this, takeReader());
  return inTransaction(lease.connection(), "BEGIN DEFERRED", false, body);
}

template <class Body>
auto ConnectionPool::write(Body&& body) -> std::invoke_result_t<Body&, Connection&> {
  WriterLease lease(*this);
  return inTransaction(lease.connection(), "BEGIN IMMEDIATE", true, body);
}

template <class Body>
auto ConnectionPool::writeWithoutTransaction(Body&& body) -> std::invoke_result_t<Body&, Connection&> {
  WriterLease lease(*this);
  return body(lease.connection());
}

}  // namespace quorlin::platform::sqlite
