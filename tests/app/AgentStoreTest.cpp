#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/app/AgentMigrations.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/sqlite/SQLiteError.h"
#include "QuorlinAgent/store/AgentStore.h"
#include "support/EnvironmentScope.h"
#include "support/TemporaryFolder.h"
#include "support/TestDatabase.h"

using namespace quorlin::app;
using namespace quorlin::store;
using namespace quorlin::platform;
using namespace quorlin::platform::sqlite;

namespace {

const std::vector<std::string> kAllNames = {
    "gravellion_v1",
    "gravellion_v2_remote_id",
    "lumtara_v1",
    "lumtara_v2_remote_version",
    "lumtara_v3_canonical_ids",
    "lumtara_v4_push_blocked",
    "lumtara_v5_explicit_checkpoint_queue",
    "lumtara_v6_project_save_cancellation",
    "recents_v1",
};

std::vector<std::string> appliedNames(const AgentStore& store) {
  return store.dbWriter().read([](Connection& db) { return Migrator::appliedMigrations(db); });
}

// The agent's migrations with every body noting its name when it runs.
class RunLog {
 public:
  std::vector<Migration> wrap(std::vector<Migration> migrations) {
    for (auto& migration : migrations)
      migration.body = [this, name = migration.name, body = migration.body](Connection& db) {
        {
          std::lock_guard lock(mutex_);
          ran_.push_back(name);
        }
        body(db);
      };
    return migrations;
  }
  std::vector<std::string> ran() {
    std::lock_guard lock(mutex_);
    return ran_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> ran_;
};

class AgentStoreTest : public ::testing::Test {
 protected:
  quorlin::testing::TemporaryFolder directory;
};

TEST_F(AgentStoreTest, AnEmptyFolderGetsTheFileAndAllNineMigrationsInOrder) {
  AgentStore store(directory.path(), agentMigrations());
  EXPECT_TRUE(std::filesystem::exists(directory.path() / "Quorlin.sqlite"));
  EXPECT_EQ(appliedNames(store), kAllNames);
  std::vector<std::string> listed;
  for (const auto& migration : agentMigrations()) listed.push_back(migration.name);
  EXPECT_EQ(listed, kAllNames);
}

TEST_F(AgentStoreTest, ReopeningAMigratedFileRunsAndRecordsNothing) {
  auto recorded = [](const AgentStore& store) {
    return store.dbWriter().read([](Connection& db) {
      std::vector<std::string> rows;
      auto select = db.prepare("SELECT name, applied_at FROM agent_migrations ORDER BY rowid");
      while (select.step()) rows.push_back(select.column<std::string>(0) + " " + select.column<std::string>(1));
      return rows;
    });
  };
  auto before = recorded(AgentStore(directory.path(), agentMigrations()));
  RunLog log;
  AgentStore again(directory.path(), log.wrap(agentMigrations()));
  EXPECT_TRUE(log.ran().empty());
  EXPECT_EQ(recorded(again), before);
}

TEST_F(AgentStoreTest, AFileHoldingTheFirstSixGetsExactlyTheLastThree) {
  auto migrations = agentMigrations();
  AgentStore(directory.path(), std::vector<Migration>(migrations.begin(), migrations.begin() + 6));

  RunLog log;
  AgentStore store(directory.path(), log.wrap(migrations));
  EXPECT_EQ(log.ran(), std::vector<std::string>(kAllNames.begin() + 6, kAllNames.end()));
  EXPECT_EQ(appliedNames(store), kAllNames);
}

TEST_F(AgentStoreTest, AFailingFourthMigrationLeavesTheFirstThreeAndIsRetriedNextOpen) {
  auto migrations = agentMigrations();
  auto failing = migrations;
  failing[3].body = [realBody = migrations[3].body](Connection& db) {
    realBody(db);  // its change must not survive the failure
    throw Error("Test", 42, "body failed");
  };
  try {
    AgentStore store(directory.path(), failing);
    FAIL() << "the open succeeded";
  } catch (const Error& error) {
    EXPECT_EQ(error.domain(), "Test");
    EXPECT_EQ(error.code(), 42);
    EXPECT_EQ(error.message(), "body failed");
  }

  ConnectionPool inspect(directory.path() / "Quorlin.sqlite");
  inspect.read([](Connection& db) {
    EXPECT_EQ(Migrator::appliedMigrations(db), std::vector<std::string>(kAllNames.begin(), kAllNames.begin() + 3));
    for (const auto& column : quorlin::testing::columnsOf(db, "lumtara_projects"))
      EXPECT_NE(column.name, "remote_version");
  });

  RunLog log;
  AgentStore store(directory.path(), log.wrap(migrations));
  EXPECT_EQ(log.ran(), std::vector<std::string>(kAllNames.begin() + 3, kAllNames.end()));
  EXPECT_EQ(appliedNames(store), kAllNames);
}

TEST_F(AgentStoreTest, AMissingFolderFailsWithTheOpenErrorAndIsNotCreated) {
  auto missing = directory.path() / "missing";
  try {
    AgentStore store(missing, agentMigrations());
    FAIL() << "opened in a missing folder";
  } catch (const Error& error) {
    EXPECT_EQ(error.domain(), sqlite::kErrorDomain);
    EXPECT_EQ(error.code() & 0xFF, SQLITE_CANTOPEN);
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(AgentStoreTest, SharedAppGroupOpensTheFileInTheGroupContainer) {
  quorlin::testing::EnvironmentScope environment;
  environment.set("HOME", directory.path().string());
  environment.set("XDG_DATA_HOME", (directory.path() / "data").string());

  auto store = AgentStore::sharedAppGroup("group.com.quorlin.shared", agentMigrations());
  auto container = directory.path() / "data" / "quorlin" / "group.com.quorlin.shared";
  EXPECT_EQ(store.dbWriter().path(), container / "Quorlin.sqlite");
  EXPECT_TRUE(std::filesystem::exists(container / "Quorlin.sqlite"));
  EXPECT_EQ(std::filesystem::status(container).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(appliedNames(store), kAllNames);
}

TEST_F(AgentStoreTest, SharedAppGroupWithoutAContainerFailsNamingTheGroup) {
  quorlin::testing::EnvironmentScope environment;
  environment.set("HOME", directory.path().string());
  // A data folder that is a file: no container can be made under it.
  auto notAFolder = directory.path() / "not-a-folder";
  std::ofstream(notAFolder) << "x";

  struct Case {
    const char* dataHome;
    std::string groupID;
  } cases[] = {
      {"data", "bad/group"},
      {"data", ".."},
      {"data", ""},
      {"not-a-folder", "group.com.quorlin.shared"},
  };
  for (const auto& c : cases) {
    environment.set("XDG_DATA_HOME", (directory.path() / c.dataHome).string());
    try {
      AgentStore::sharedAppGroup(c.groupID, agentMigrations());
      ADD_FAILURE() << c.groupID;
    } catch (const Error& error) {
      EXPECT_EQ(error.domain(), AgentStore::kErrorDomain);
      EXPECT_EQ(error.code(), 1);
      EXPECT_EQ(error.message(), "App Group container unavailable for " + c.groupID);
    }
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory.path()))
    EXPECT_NE(entry.path().filename(), "Quorlin.sqlite") << entry.path();
}

TEST_F(AgentStoreTest, TwoStoresOnOneFileSeeEachOthersWrites) {
  AgentStore first(directory.path(), agentMigrations());
  AgentStore second(directory.path(), agentMigrations());
  auto touch = [](const AgentStore& store, const char* entity) {
    store.dbWriter().write([&](Connection& db) {
      db.execute("INSERT INTO recents (user_id, app, entity_id, opened_at) VALUES (?, ?, ?, ?)", "user", "lumtara",
                 entity, systemNow());
    });
  };
  auto entities = [](const AgentStore& store) {
    return store.dbWriter().read([](Connection& db) {
      std::vector<std::string> ids;
      auto select = db.prepare("SELECT entity_id FROM recents ORDER BY entity_id");
      while (select.step()) ids.push_back(select.column<std::string>(0));
      return ids;
    });
  };
  touch(first, "a");
  EXPECT_EQ(entities(second), std::vector<std::string>{"a"});
  touch(second, "b");
  EXPECT_EQ(entities(first), (std::vector<std::string>{"a", "b"}));
}

TEST_F(AgentStoreTest, ProcessesOpeningANewFileAtOnceRunEachMigrationOnce) {
  // Each child opens the store once the parent lets them all go. A migration run twice would
  // fail its CREATE TABLE or ADD COLUMN, and the child would exit non-zero.
  constexpr int kChildren = 4;
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char byte;
      (void)::read(gate[0], &byte, 1);  // returns when the parent closes the pipe
      try {
        AgentStore store(directory.path(), agentMigrations());
        ::_exit(appliedNames(store) == kAllNames ? 0 : 2);
      } catch (...) {
        ::_exit(1);
      }
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  EXPECT_EQ(appliedNames(AgentStore(directory.path(), agentMigrations())), kAllNames);
}

}  // namespace
