#include "QuorlinAgent/platform/sqlite/ConnectionPool.h"

#include <string>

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
    throw layerError(SQLITE_CANTOPEN, "could not switch the database to write-ahead logging (journal mode is '" +
                                          journalMode + "')");
}

ConnectionPool::~ConnectionPool() = default;

ConnectionPool::WriterLease::WriterLease(ConnectionPool& pool) : pool_(pool) {
  if (pool_.writerThread_.load() == std::this_thread::get_id())
    throw layerError(SQLITE_MISUSE, "a write was started inside a write on the same thread; use a savepoint");
  lock_ = std::unique_lock(pool_.writerMutex_);
  pool_.writerThread_.store(std::this_thread::get_id());
}

ConnectionPool::WriterLease::~WriterLease() {
  // A transaction left open would hold the file's write lock for every later write.
  pool_.writer_->rollbackQuietly();
  pool_.writerThread_.store(std::thread::id());
}

std::unique_ptr<Connection> ConnectionPool::takeReader() {
  std::unique_lock lock(readersMutex_);
  readerFreed_.wait(lock, [&] {
    return !freeReaders_.empty() || openReaderCount_ < configuration_.maximumReaderCount;
  });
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
    readerFreed_.notify_one();
    throw;
  }
}

void ConnectionPool::giveBack(std::unique_ptr<Connection> reader) noexcept {
  {
    std::lock_guard lock(readersMutex_);
    freeReaders_.push_back(std::move(reader));
  }
  readerFreed_.notify_one();
}

}  // namespace quorlin::platform::sqlite
