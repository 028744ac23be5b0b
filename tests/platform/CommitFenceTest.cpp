#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "QuorlinAgent/platform/CommitFence.h"
#include "QuorlinAgent/platform/Tasks.h"
#include "QuorlinAgent/platform/sqlite/ConnectionPool.h"
#include "QuorlinAgent/platform/sqlite/SQLiteError.h"
#include "support/TemporaryFolder.h"
#include "support/TestDatabase.h"

using namespace quorlin::platform;
using namespace quorlin::platform::sqlite;
using namespace std::chrono_literals;

namespace {

struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct CommitFenceTest : ::testing::Test {
  CommitFenceTest() {
    pool.write([](Connection& db) { db.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT NOT NULL)"); });
  }

  std::int64_t notes() {
    return pool.read([](Connection& db) { return quorlin::testing::countRows(db, "SELECT COUNT(*) FROM notes"); });
  }

  // Whether another connection could start writing: never while a write holds the file.
  bool fileWritable() {
    Connection other(file, Connection::Mode::readWriteCreate, 0ms);
    try {
      other.exec("BEGIN IMMEDIATE");
      other.rollbackQuietly();
      return true;
    } catch (const Error&) {
      return false;
    }
  }

  quorlin::testing::TemporaryFolder directory;
  std::filesystem::path file = directory.path() / "fence.sqlite";
  ConnectionPool pool{file};
};

TEST_F(CommitFenceTest, TheCheckRunsAfterTheBodyWithTheFileHeldAndARefusalKeepsNothing) {
  struct Case {
    const char* name;
    bool refuse;
    bool changeRows;
    std::int64_t notesAfter;
    bool committed;
  } cases[] = {
      {"refused", true, true, 0, false},
      {"passed", false, true, 1, true},
      {"passed, nothing changed", false, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pool.write([](Connection& db) { db.execute("DELETE FROM notes"); });
    std::atomic<int> checks{0};
    std::int64_t seenByCheck = -1;
    bool writableDuringCheck = true;
    auto fence = CommitFence::bind([&] {
      ++checks;
      seenByCheck = notes();
      writableDuringCheck = fileWritable();
      if (c.refuse) throw Refusal("account moved");
    });
    auto write = [&] {
      pool.write([&](Connection& db) {
        if (c.changeRows) db.execute("INSERT INTO notes (text) VALUES (?)", std::string("kept?"));
      });
    };
    if (c.refuse) {
      EXPECT_THROW(write(), Refusal);
    } else {
      write();
    }
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(seenByCheck, 0) << "the check ran after the commit";
    EXPECT_FALSE(writableDuringCheck) << "the check ran without the file's write lock";
    EXPECT_EQ(notes(), c.notesAfter);
    EXPECT_EQ(fence.committed(), c.committed);
  }
}

TEST_F(CommitFenceTest, ChildTasksWriteThroughTheFenceReadsAndDetachedTasksAndOtherScopesDoNot) {
  std::atomic<int> checks{0};
  {
    auto fence = CommitFence::bind([&] {
      ++checks;
      throw Refusal("account moved");
    });
    pool.read([](Connection& db) { return quorlin::testing::countRows(db, "SELECT COUNT(*) FROM notes"); });
    EXPECT_EQ(checks, 0);

    std::atomic<bool> childRefused{false};
    TaskPool::shared()
        .spawn([&](std::stop_token) {
          try {
            pool.write([](Connection& db) { db.execute("INSERT INTO notes (text) VALUES ('child')"); });
          } catch (const Refusal&) {
            childRefused = true;
          }
        })
        .wait();
    EXPECT_TRUE(childRefused);
    EXPECT_EQ(checks, 1);

    TaskPool::shared()
        .spawnDetached([&](std::stop_token) {
          pool.write([](Connection& db) { db.execute("INSERT INTO notes (text) VALUES ('detached')"); });
        })
        .wait();
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(notes(), 1);
    EXPECT_FALSE(fence.committed()) << "a detached task's write is not the scope's";
  }
  pool.write([](Connection& db) { db.execute("INSERT INTO notes (text) VALUES ('after')"); });
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(notes(), 2);
}

}  // namespace
