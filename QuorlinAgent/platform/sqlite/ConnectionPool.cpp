#include "QuorlinAgent/platform/sqlite/ConnectionPool.h"

#include <string>

#include "QuorlinAgent/platform/CommitFence.h"

namespace quorlin::platform::sqlite {
namespace {

// Switching a new file to the write-ahead log needs the file's exclusive lock. When several
// processes open a new file at once, SQLite answers the losers SQLITE_BUSY at once, without
// consulting the busy handler (it would otherwise risk a deadlock), so the wait is ours.
std::string switchToWriteAheadLog(Connection& writer, std::chrono::milliseconds busyTimeout) {
  auto deadline = std::chrono::steady_clock::now() + busyTimeout;
  for (;;) {
    try {
      auto mode = writer.prepare("PRAGMA journal_mode = WAL");
      return mode.step() ? mode.column<std::string>(0) : std::string();
    } catch (const Error& error) {
      if ((error.code() & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Error closedError() { return layerError(SQLITE_MISUSE, "the database is closed"); }

}  // namespace

ConnectionPool::ConnectionPool(const std::filesystem::path& path, Configuration configuration)
    : path_(path), configuration_(configuration) {
  if (configuration_.maximumReaderCount < 1) configuration_.maximumReaderCount = 1;
  freeReaders_.reserve(static_cast<std::size_t>(configuration_.maximumReaderCount));
  writer_ = std::make_unique<Connection>(path_, Connection::Mode::readWriteCreate, configuration_.busyTimeout);
  std::string journalMode = switchToWriteAheadLog(*writer_, configuration_.busyTimeout);
  // Other programs open the same file at the same time; without the write-ahead log their
  // readers and our writer would block one another.
  if (journalMode != "wal")
    throw layerError(SQLITE_CANTOPEN,
                     "could not switch the database to write-ahead logging (journal mode is '" + journalMode + "')");
}

ConnectionPool::~ConnectionPool() { close(); }

void ConnectionPool::commit(Connection& db, bool fenced, std::int64_t changesBefore) {
  if (!db.inTransaction()) return;
  // Asked with the write lock still held and nothing yet committed, so a refusal undoes the
  // whole transaction; asked after the body, so the verdict is as late as it can be.
  if (!fenced) {
    db.execute("COMMIT");
    return;
  }
  // The passage is held until the COMMIT is done, so a gate closed meanwhile waits for it.
  auto passage = CommitFence::enterCommit();
  db.execute("COMMIT");
  if (db.totalChanges() != changesBefore) passage.noteCommitted();
}

void ConnectionPool::close() noexcept {
  {
    // The write under way, if any, ends first (its reads still run); no write starts after.
    std::lock_guard writerLock(writerMutex_);
    writesClosed_ = true;
  }
  {
    // Not under the writer's lock: a read under way may try a write, which now fails at once.
    std::unique_lock lock(readersMutex_);
    closed_ = true;
    // Reads waiting for a reader fail; reads under way give theirs back.
    readerFreed_.notify_all();
    readerFreed_.wait(lock, [&] { return static_cast<int>(freeReaders_.size()) == openReaderCount_; });
    freeReaders_.clear();
    openReaderCount_ = 0;
  }
  // Read-only connections cannot take the file's exclusive lock, so the writer goes last.
  std::lock_guard writerLock(writerMutex_);
  writer_.reset();
}

ConnectionPool::WriterLease::WriterLease(ConnectionPool& pool) : pool_(pool) {
  if (pool_.writerThread_.load() == std::this_thread::get_id())
    throw layerError(SQLITE_MISUSE, "a write was started inside a write on the same thread; use a savepoint");
  lock_ = std::unique_lock(pool_.writerMutex_);
  if (pool_.writesClosed_) throw closedError();
  pool_.writerThread_.store(std::this_thread::get_id());
}

ConnectionPool::WriterLease::~WriterLease() {
  // A transaction left open would hold the file's write lock for every later write.
  pool_.writer_->rollbackQuietly();
  pool_.writerThread_.store(std::thread::id());
}

std::unique_ptr<Connection> ConnectionPool::takeReader() {
  std::unique_lock lock(readersMutex_);
  readerFreed_.wait(
      lock, [&] { return closed_ || !freeReaders_.empty() || openReaderCount_ < configuration_.maximumReaderCount; });
  if (closed_) throw closedError();
  if (!freeReaders_.empty()) {
    auto reader = std::move(freeReaders_.back());
    freeReaders_.pop_back();
    return reader;
  }
  ++openReaderCount_;
  lock.unlock();
  try {
    return std::make_unique<Connection>(path_, Connection::Mode::readOnly, configuration_.busyTimeout);
  } catch (...) {
    lock.lock();
    --openReaderCount_;
    readerFreed_.notify_all();
    throw;
  }
}

void ConnectionPool::giveBack(std::unique_ptr<Connection> reader) noexcept {
  {
    std::lock_guard lock(readersMutex_);
    freeReaders_.push_back(std::move(reader));
  }
  // A waiting read and the close both wait on it.
  readerFreed_.notify_all();
}

}  // namespace quorlin::platform::sqlite
