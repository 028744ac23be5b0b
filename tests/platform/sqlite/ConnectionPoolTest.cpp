#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "QuorlinAgent/platform/sqlite/ConnectionPool.h"
#include "QuorlinAgent/platform/sqlite/SQLiteError.h"
#include "support/Patience.h"
#include "support/TemporaryFolder.h"
#include "support/TestDatabase.h"

using namespace quorlin::platform;
using namespace quorlin::platform::sqlite;
using namespace std::chrono_literals;

namespace {

class ConnectionPoolTest : public ::testing::Test {
 protected:
  ConnectionPoolTest() {
    pool.write([](Connection& db) {
      db.exec("CREATE TABLE counter (id INTEGER PRIMARY KEY, value INTEGER NOT NULL)");
      db.exec("INSERT INTO counter VALUES (1, 0)");
    });
  }

  std::int64_t counterValue() {
    return pool.read([](Connection& db) { return quorlin::testing::countRows(db, "SELECT value FROM counter"); });
  }

  quorlin::testing::TemporaryFolder directory;
  std::filesystem::path file = directory.path() / "pool.sqlite";
  ConnectionPool pool{file};
};

std::string pragma(Connection& db, const char* sql) {
  auto statement = db.prepare(sql);
  if (!statement.step()) return "";
  return statement.isNull(0) ? "NULL"
                             : std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement.handle(), 0)));
}

TEST_F(ConnectionPoolTest, EveryConnectionUsesWALAndForeignKeys) {
  auto settings = [](Connection& db) {
    return std::vector<std::string>{pragma(db, "PRAGMA journal_mode"), pragma(db, "PRAGMA foreign_keys")};
  };
  const std::vector<std::string> expected{"wal", "1"};
  EXPECT_EQ(pool.write(settings), expected);
  EXPECT_EQ(pool.read(settings), expected);
}

// Another pool's (or process's) writes wait their turn while this pool's writers hand the
// file's write lock on to each other without a pause: each finds one of the brief gaps
// between two transactions well within its wait, where backing off to long sleeps misses them.
TEST_F(ConnectionPoolTest, AnotherPoolsWritesGetInBetweenBackToBackWrites) {
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  writers.reserve(4);
  for (int i = 0; i < 4; ++i)
    writers.emplace_back([&] {
      while (!done) pool.write([](Connection& db) { db.execute("UPDATE counter SET value = value + 1"); });
    });
  std::this_thread::sleep_for(50ms);  // the writers are handing the lock around by now
  ConnectionPool other(file, ConnectionPool::Configuration{.busyTimeout = 2000ms});
  int written = 0;
  std::string failure;
  for (int i = 0; i < 10 && failure.empty(); ++i) {
    try {
      other.write([](Connection& db) {
        db.execute("CREATE TABLE IF NOT EXISTS other (id INTEGER)");
        db.execute("INSERT INTO other VALUES (1)");
      });
      ++written;
    } catch (const Error& error) {
      failure = error.what();
    }
  }
  done = true;
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(written, 10) << failure;
}

// The database, its write-ahead log and its shared-memory index hold the user's data: only the
// user may read them, whatever the umask lets new files have, also when an earlier build left
// the database readable by others.
TEST(ConnectionPoolFilesTest, DatabaseWalAndShmAreOnlyTheUsers) {
  for (bool leftReadable : {false, true}) {
    SCOPED_TRACE(leftReadable ? "left readable by an earlier build" : "created new");
    quorlin::testing::TemporaryFolder directory;
    auto file = directory.path() / "Quorlin.sqlite";
    mode_t previousMask = ::umask(022);
    if (leftReadable) {
      std::ofstream(file).close();
      std::filesystem::permissions(file, std::filesystem::perms(0644));
    }
    {
      ConnectionPool pool{file};
      pool.write([](Connection& db) { db.exec("CREATE TABLE t (x INTEGER)"); });
      pool.read([](Connection& db) { db.exec("SELECT * FROM t"); });
      for (const char* suffix : {"", "-wal", "-shm"}) {
        struct stat info {};
        auto path = file.string() + suffix;
        ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
      }
    }
    ::umask(previousMask);
  }
}

// Whether a child process finds a lock of this process on `file` that keeps it from writing.
bool anotherProcessMeetsALock(const std::filesystem::path& file) {
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;  // l_start 0 and l_len 0: the whole file, SQLite's lock bytes included
    if (fd < 0 || ::fcntl(fd, F_GETLK, &lock) != 0) ::_exit(2);
    ::_exit(lock.l_type == F_UNLCK ? 1 : 0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return false;
  EXPECT_NE(WEXITSTATUS(status), 2) << "the child could not ask for the file's locks";
  return WEXITSTATUS(status) == 0;
}

// Closing any descriptor on a file drops every POSIX lock the process holds on it. A further
// connection opened on an existing database must leave the locks of the open ones in place:
// otherwise another process could take the file's exclusive lock, checkpoint and delete the
// write-ahead log while this process still commits to it.
TEST(ConnectionPoolFilesTest, OpeningAnotherConnectionKeepsTheLocksOfTheOpenOnes) {
  quorlin::testing::TemporaryFolder directory;
  auto file = directory.path() / "Quorlin.sqlite";
  Connection first(file, Connection::Mode::readWriteCreate, 5000ms);
  first.exec("PRAGMA journal_mode=WAL; CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1)");
  first.exec("BEGIN; SELECT * FROM t");
  ASSERT_TRUE(anotherProcessMeetsALock(file));
  Connection second(file, Connection::Mode::readWriteCreate, 5000ms);
  EXPECT_TRUE(anotherProcessMeetsALock(file));
  first.exec("COMMIT");
}

TEST_F(ConnectionPoolTest, ReadersCannotWrite) {
  try {
    pool.read([](Connection& db) { db.execute("UPDATE counter SET value = 1"); });
    FAIL() << "a reader wrote";
  } catch (const Error& error) {
    EXPECT_EQ(error.domain(), sqlite::kErrorDomain);
    EXPECT_EQ(error.code() & 0xFF, SQLITE_READONLY);
  }
  EXPECT_EQ(counterValue(), 0);
}

struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST_F(ConnectionPoolTest, AFailingWriteKeepsNothingAndPassesItsErrorOn) {
  EXPECT_THROW(pool.write([](Connection& db) {
    db.execute("UPDATE counter SET value = 5");
    throw Refusal("no");
  }),
               Refusal);
  EXPECT_THROW(pool.write([](Connection& db) {
    db.execute("UPDATE counter SET value = 6");
    db.execute("INSERT INTO counter VALUES (1, 0)");  // duplicate key
  }),
               Error);
  EXPECT_EQ(counterValue(), 0);
  // The writer is usable again afterwards.
  pool.write([](Connection& db) { db.execute("UPDATE counter SET value = 7"); });
  EXPECT_EQ(counterValue(), 7);
}

TEST_F(ConnectionPoolTest, AWriteHoldsTheFileWriteLockBeforeItsFirstStatement) {
  Connection other(file, Connection::Mode::readWriteCreate, 0ms);
  pool.write([&](Connection&) {
    try {
      other.exec("BEGIN IMMEDIATE");
      other.rollbackQuietly();
      ADD_FAILURE() << "another connection could start writing during a write";
    } catch (const Error& error) {
      EXPECT_EQ(error.code() & 0xFF, SQLITE_BUSY);
    }
  });
}

TEST_F(ConnectionPoolTest, AWriteInsideAWriteOnTheSameThreadIsRefusedNotDeadlocked) {
  pool.write([&](Connection& db) {
    try {
      pool.write([](Connection&) {});
      ADD_FAILURE() << "nested write ran";
    } catch (const Error& error) {
      EXPECT_EQ(error.code(), SQLITE_MISUSE);
    }
    db.execute("UPDATE counter SET value = 1");
  });
  EXPECT_EQ(counterValue(), 1);
}

TEST_F(ConnectionPoolTest, AReadSeesOneSnapshotWhileWritesCommit) {
  auto seen = pool.read([&](Connection& db) {
    auto before = quorlin::testing::countRows(db, "SELECT value FROM counter");
    pool.write([](Connection& writer) { writer.execute("UPDATE counter SET value = 9"); });
    auto after = quorlin::testing::countRows(db, "SELECT value FROM counter");
    return std::pair(before, after);
  });
  EXPECT_EQ(seen.first, 0);
  EXPECT_EQ(seen.second, 0);
  EXPECT_EQ(counterValue(), 9);
}

TEST_F(ConnectionPoolTest, FiveReadsRunAtOnce) {
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  bool allInside = true;
  std::vector<std::thread> threads;
  threads.reserve(5);
  for (int i = 0; i < 5; ++i)
    threads.emplace_back([&] {
      pool.read([&](Connection&) {
        std::unique_lock lock(mutex);
        ++inside;
        changed.notify_all();
        // Bounded only so that a pool with fewer readers fails instead of hanging.
        if (!changed.wait_for(lock, quorlin::testing::kPatience, [&] { return inside == 5; })) allInside = false;
      });
    });
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(allInside);
}

TEST_F(ConnectionPoolTest, ReadsNeverUseMoreThanFiveReaders) {
  std::mutex mutex;
  std::set<Connection*> readers;
  std::atomic<int> active{0}, mostActive{0};
  std::vector<std::thread> threads;
  threads.reserve(16);
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round)
        pool.read([&](Connection& db) {
          int now = ++active;
          int seen = mostActive.load();
          while (now > seen && !mostActive.compare_exchange_weak(seen, now)) {
          }
          {
            std::lock_guard lock(mutex);
            readers.insert(&db);
          }
          quorlin::testing::countRows(db, "SELECT value FROM counter");
          --active;
        });
    });
  for (auto& thread : threads) thread.join();
  EXPECT_LE(mostActive.load(), 5);
  EXPECT_LE(readers.size(), 5u);
}

TEST_F(ConnectionPoolTest, TwoPoolsWritingFromManyThreadsLoseNoUpdate) {
  ConnectionPool second(file);
  constexpr int kThreadsPerPool = 4, kIncrements = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (ConnectionPool* target : {&pool, &second})
    for (int i = 0; i < kThreadsPerPool; ++i)
      threads.emplace_back([&, target] {
        for (int n = 0; n < kIncrements; ++n) {
          try {
            // Read, then write what was read plus one: a lost update shows in the sum.
            target->write([](Connection& db) {
              auto value = quorlin::testing::countRows(db, "SELECT value FROM counter WHERE id = 1");
              db.execute("UPDATE counter SET value = ? WHERE id = 1", value + 1);
            });
          } catch (const Error&) {
            ++failures;
          }
        }
      });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(counterValue(), 2 * kThreadsPerPool * kIncrements);
}

// The agent closes its database at stop while a task that outlived its wait may still hold the
// pool: the close waits for the read and the write under way, refuses all later work, and closes
// every connection, the writer last, so SQLite folds the write-ahead log in and removes it.
TEST_F(ConnectionPoolTest, CloseWaitsForTheWorkUnderWayThenClosesEveryConnectionAndRefusesLaterWork) {
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  bool release = false;
  auto holdUntilReleased = [&] {
    std::unique_lock lock(mutex);
    ++inside;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  };
  std::thread reading([&] {
    pool.read([&](Connection& db) {
      db.execute("SELECT value FROM counter");
      holdUntilReleased();
    });
  });
  std::thread writing([&] {
    pool.write([&](Connection& db) {
      holdUntilReleased();
      db.execute("UPDATE counter SET value = 1");
    });
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, quorlin::testing::kPatience, [&] { return inside == 2; }));
  }
  std::atomic<bool> closed{false};
  std::thread closing([&] {
    pool.close();
    closed = true;
  });
  // The close cannot end while both still hold their connections; nothing is timed here, the
  // check only reads the flag before letting them go.
  EXPECT_FALSE(closed.load());
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  reading.join();
  writing.join();
  closing.join();
  EXPECT_TRUE(closed.load());
  EXPECT_FALSE(std::filesystem::exists(file.string() + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(file.string() + "-shm"));

  auto expectClosed = [](auto&& work) {
    try {
      work();
      ADD_FAILURE() << "a closed pool ran a query";
    } catch (const Error& error) {
      EXPECT_EQ(error.code(), SQLITE_MISUSE);
      EXPECT_EQ(error.message(), "the database is closed");
    }
  };
  expectClosed([&] { pool.read([](Connection& db) { db.execute("SELECT value FROM counter"); }); });
  expectClosed([&] { pool.write([](Connection& db) { db.execute("UPDATE counter SET value = 2"); }); });
  pool.close();  // again: nothing to do
  // The write that ran before the close is in the file.
  ConnectionPool reopened(file);
  EXPECT_EQ(reopened.read([](Connection& db) {
    return quorlin::testing::countRows(db, "SELECT value FROM counter WHERE value = 1");
  }),
            1);
}

// A read under way that starts a write while the pool closes gets the closed error instead of
// waiting for a writer that the close holds back until the read ends.
TEST_F(ConnectionPoolTest, AWriteThatAReadStartsDuringTheCloseFailsInsteadOfDeadlocking) {
  std::atomic<bool> reading{false};
  long long writeError = 0;
  std::thread reader([&] {
    pool.read([&](Connection&) {
      reading = true;
      // Writes run until the close refuses them; the close cannot end before this read does.
      for (;;) {
        try {
          pool.write([](Connection& db) { db.execute("UPDATE counter SET value = value + 1"); });
        } catch (const Error& error) {
          writeError = error.code();
          return;
        }
      }
    });
  });
  while (!reading) std::this_thread::yield();
  pool.close();
  reader.join();
  EXPECT_EQ(writeError, SQLITE_MISUSE);
  EXPECT_FALSE(std::filesystem::exists(file.string() + "-wal"));
}

TEST(ConnectionPoolOpen, FailsWithSQLitesErrorForAMissingFolderOrAFileThatIsNoDatabase) {
  quorlin::testing::TemporaryFolder directory;
  {
    std::ofstream junk(directory.path() / "junk.sqlite");
    junk << std::string(4096, 'x');
  }
  struct Case {
    std::filesystem::path path;
    int primaryCode;
  } cases[] = {
      {directory.path() / "missing" / "db.sqlite", SQLITE_CANTOPEN},
      {directory.path() / "junk.sqlite", SQLITE_NOTADB},
  };
  for (const auto& c : cases) {
    try {
      ConnectionPool pool(c.path);
      ADD_FAILURE() << c.path;
    } catch (const Error& error) {
      EXPECT_EQ(error.domain(), sqlite::kErrorDomain) << c.path;
      EXPECT_EQ(error.code() & 0xFF, c.primaryCode) << c.path << ": " << error.message();
    }
  }
  EXPECT_FALSE(std::filesystem::exists(directory.path() / "missing"));
}

// The database is opened only as a regular file of one name: a link in its place is refused
// before anything is opened, and the file it points at or shares, wherever that is, keeps its
// mode.
TEST(ConnectionPoolOpen, RefusesAnythingButARegularFileAndChangesNothingItPointsAt) {
  quorlin::testing::TemporaryFolder directory;
  auto elsewhere = directory.path() / "elsewhere.sqlite";
  { ConnectionPool made(elsewhere); }
  std::filesystem::permissions(elsewhere, std::filesystem::perms(0644));
  std::filesystem::create_symlink(elsewhere, directory.path() / "linked.sqlite");
  std::filesystem::create_hard_link(elsewhere, directory.path() / "hard-linked.sqlite");
  std::filesystem::create_directory(directory.path() / "folder.sqlite");
  struct Case {
    const char* name;
    const char* refusal;
  } cases[] = {{"linked.sqlite", "it is a symbolic link, not a regular file"},
               {"hard-linked.sqlite", "it has 2 hard links, not a file of its own"},
               {"folder.sqlite", "it is a folder, not a regular file"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ConnectionPool pool(directory.path() / c.name);
      ADD_FAILURE() << "opened";
    } catch (const Error& error) {
      EXPECT_EQ(error.code() & 0xFF, SQLITE_CANTOPEN);
      EXPECT_EQ(error.message(), c.refusal);
    }
  }
  struct stat info {};
  ASSERT_EQ(::stat(elsewhere.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

}  // namespace
