/*
 * Tests opening AgentStore, a SQLite file named Quorlin.sqlite in a given folder, and how it
 * applies the agent's named migrations through Migrator. RunLog wraps migration bodies to record
 * which ones ran, so tests can show that reopened, partly migrated and failed files get exactly
 * the missing tail of the list. Other tests cover the schema version pair kept in agent_meta, the
 * refusal of files that only a newer schema may write, and files that cannot be opened at all;
 * refused files must stay unchanged to the byte. The rest cover the shared app group container
 * under XDG_DATA_HOME, and two stores or several forked processes on one file.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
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

// Expected names in the order they are applied; tests compare recorded names against this order,
// so gravellion_v3_listing_index belongs last and not beside the other gravellion entries.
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
    "gravellion_v3_listing_index",
};

// Reads the names Migrator has recorded in the file, through the store's own writer pool, in the
// order it returns them.
std::vector<std::string> appliedNames(const AgentStore& store) {
  return store.dbWriter().read([](Connection& db) { return Migrator::appliedMigrations(db); });
}

// The agent's migrations with every body noting its name when it runs.
class RunLog {
 public:
  // Returns copies whose body first records the name and then runs the captured original body, so
  // a name is logged even when that body throws. Each wrapped body captures this, so the RunLog
  // must outlive every store that runs them.
  std::vector<Migration> wrap(std::vector<Migration> migrations) {
    for (auto& migration : migrations)
      migration.body = [this, name = migration.name, body = migration.body](Connection& db) {
        {
          // The mutex guards ran_ between the wrapped bodies appending to it and ran() copying it.
          std::lock_guard lock(mutex_);
          ran_.push_back(name);
        }
        body(db);
      };
    return migrations;
  }
  // Returns a copy, so callers never hold a reference into the guarded vector.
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

TEST_F(AgentStoreTest, AnEmptyFolderGetsTheFileAndAllTenMigrationsInOrder) {
  AgentStore store(directory.path(), agentMigrations());
  EXPECT_TRUE(std::filesystem::exists(directory.path() / "Quorlin.sqlite"));
  // Both the applied list and agentMigrations() itself must equal kAllNames, which ties the
  // expected list to the real one.
  EXPECT_EQ(appliedNames(store), kAllNames);
  std::vector<std::string> listed;
  for (const auto& migration : agentMigrations()) listed.push_back(migration.name);
  EXPECT_EQ(listed, kAllNames);
}

TEST_F(AgentStoreTest, ReopeningAMigratedFileRunsAndRecordsNothing) {
  // Collects name and applied_at for each row; an unchanged applied_at after reopening shows no
  // row was written again.
  auto recorded = [](const AgentStore& store) {
    return store.dbWriter().read([](Connection& db) {
      std::vector<std::string> rows;
      auto select = db.prepare("SELECT name, applied_at FROM agent_migrations ORDER BY rowid");
      while (select.step()) rows.push_back(select.column<std::string>(0) + " " + select.column<std::string>(1));
      return rows;
    });
  };
  // The temporary store is destroyed at the end of this statement, so the file is closed before
  // the second open.
  auto before = recorded(AgentStore(directory.path(), agentMigrations()));
  RunLog log;
  AgentStore again(directory.path(), log.wrap(agentMigrations()));
  // An empty log means no body ran on the fully migrated file.
  EXPECT_TRUE(log.ran().empty());
  EXPECT_EQ(recorded(again), before);
}

TEST_F(AgentStoreTest, AFileHoldingTheFirstSixGetsExactlyTheRest) {
  auto migrations = agentMigrations();
  {
    // Opened and closed again: the file is left holding the first six.
    AgentStore firstSix(directory.path(), std::vector<Migration>(migrations.begin(), migrations.begin() + 6));
  }

  RunLog log;
  AgentStore store(directory.path(), log.wrap(migrations));
  // Only names six through nine of kAllNames run, four in all and in order.
  EXPECT_EQ(log.ran(), std::vector<std::string>(kAllNames.begin() + 6, kAllNames.end()));
  EXPECT_EQ(appliedNames(store), kAllNames);
}

TEST_F(AgentStoreTest, AFailingFourthMigrationLeavesTheFirstThreeAndIsRetriedNextOpen) {
  auto migrations = agentMigrations();
  auto failing = migrations;
  // Index 3 is lumtara_v2_remote_version; the inspection below checks lumtara_projects for its
  // remote_version column.
  failing[3].body = [realBody = migrations[3].body](Connection& db) {
    realBody(db);  // its change must not survive the failure
    throw Error("Test", 42, "body failed");
  };
  // The constructor must pass the body's Error through with its domain, code and message intact.
  try {
    AgentStore store(directory.path(), failing);
    FAIL() << "the open succeeded";
  } catch (const Error& error) {
    EXPECT_EQ(error.domain(), "Test");
    EXPECT_EQ(error.code(), 42);
    EXPECT_EQ(error.message(), "body failed");
  }

  // A plain pool on the file is used to inspect it without going through AgentStore.
  ConnectionPool inspect(directory.path() / "Quorlin.sqlite");
  inspect.read([](Connection& db) {
    // Only the first three names are recorded: the earlier migrations stay committed while the
    // fourth is undone along with its column.
    EXPECT_EQ(Migrator::appliedMigrations(db), std::vector<std::string>(kAllNames.begin(), kAllNames.begin() + 3));
    for (const auto& column : quorlin::testing::columnsOf(db, "lumtara_projects"))
      EXPECT_NE(column.name, "remote_version");
  });

  RunLog log;
  AgentStore store(directory.path(), log.wrap(migrations));
  // The next open resumes at index 3 and runs the seven remaining migrations.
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
    // SQLite extended result codes keep the primary code in the low byte, so masking with 0xFF
    // matches SQLITE_CANTOPEN whatever extended code came back.
    EXPECT_EQ(error.code() & 0xFF, SQLITE_CANTOPEN);
  }
  // A failed open must not create the missing folder.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(AgentStoreTest, SharedAppGroupOpensTheFileInTheGroupContainer) {
  quorlin::testing::EnvironmentScope environment;
  // HOME and XDG_DATA_HOME point into the temporary folder, so the container is created under it.
  environment.set("HOME", directory.path().string());
  environment.set("XDG_DATA_HOME", (directory.path() / "data").string());

  auto store = AgentStore::sharedAppGroup("group.com.quorlin.shared", agentMigrations(), agentSchemaVersion());
  // The container is XDG_DATA_HOME/quorlin/<group identifier>.
  auto container = directory.path() / "data" / "quorlin" / "group.com.quorlin.shared";
  EXPECT_EQ(store.dbWriter().path(), container / "Quorlin.sqlite");
  EXPECT_TRUE(std::filesystem::exists(container / "Quorlin.sqlite"));
  // The container is made readable, writable and searchable by its owner only.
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

  // Every case must fail before any database file exists: identifiers with a slash, "..", or
  // nothing at all, and a data home that is a regular file, which reports the OS error from
  // creating the quorlin folder under it.
  struct Case {
    const char* dataHome;
    std::string groupID;
    std::string why;
  } cases[] = {
      {"data", "bad/group", "\"bad/group\" is not a group identifier"},
      {"data", "..", "\"..\" is not a group identifier"},
      {"data", "", "\"\" is not a group identifier"},
      {"not-a-folder", "group.com.quorlin.shared",
       (notAFolder / "quorlin").string() + " cannot be created: Not a directory"},
  };
  for (const auto& c : cases) {
    environment.set("XDG_DATA_HOME", (directory.path() / c.dataHome).string());
    try {
      AgentStore::sharedAppGroup(c.groupID, agentMigrations(), agentSchemaVersion());
      ADD_FAILURE() << c.groupID;
    } catch (const Error& error) {
      EXPECT_EQ(error.domain(), AgentStore::kErrorDomain);
      EXPECT_EQ(error.code(), 1);
      EXPECT_EQ(error.message(), "App Group container unavailable for " + c.groupID + ": " + c.why +
                                     ". The database was left as it was.");
    }
  }
  // After all cases no Quorlin.sqlite exists anywhere under the folder.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory.path()))
    EXPECT_NE(entry.path().filename(), "Quorlin.sqlite") << entry.path();
}

// An agent without the listing index, which it never asks for, works on a file that has it.
TEST_F(AgentStoreTest, AnAgentThatPredatesTheListingIndexWorksOnAFileThatHasIt) {
  auto migrations = agentMigrations();
  AgentStore newer(directory.path(), migrations, agentSchemaVersion());
  // The older store lists nine migrations while the file already holds all ten; its open must
  // neither fail nor undo the extra one.
  AgentStore older(directory.path(), std::vector<Migration>(migrations.begin(), migrations.end() - 1));
  older.dbWriter().write([](Connection& db) {
    db.execute(
        "INSERT INTO gravellion_sheets (id, owner_id, title, data, created_at, updated_at) "
        "VALUES ('s', 'owner', 'Written by the older agent', '{}', ?, ?)",
        systemNow(), systemNow());
  });
  // The older store still reports all ten names, since it reads the records kept in the file.
  EXPECT_EQ(appliedNames(older), kAllNames);
  newer.dbWriter().read([](Connection& db) {
    // INDEXED BY makes SQLite reject the query if that index is missing, so this proves the older
    // store's row is reached through the index, and integrity_check confirms the index agrees with
    // the table.
    auto listed = db.prepare(
        "SELECT title FROM gravellion_sheets INDEXED BY gravellion_sheets_on_owner_id_updated_at "
        "WHERE owner_id = 'owner'");
    ASSERT_TRUE(listed.step());
    EXPECT_EQ(listed.column<std::string>(0), "Written by the older agent");
    auto check = db.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check.step());
    EXPECT_EQ(check.column<std::string>(0), "ok");
  });
}

// The whole file as raw bytes, for comparisons to the byte before and after a refused open.
std::string fileBytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Sorted so the comparison ignores directory order; equal lists show that no file was added to or
// removed from the folder.
std::vector<std::string> folderEntries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Reads both schema values from agent_meta through a separate pool; a key absent from the table
// leaves that field at the SchemaVersion default.
SchemaVersion recordedSchema(const std::filesystem::path& folder) {
  ConnectionPool inspect(folder / "Quorlin.sqlite");
  return inspect.read([](Connection& db) {
    SchemaVersion recorded;
    auto select = db.prepare("SELECT key, value FROM agent_meta ORDER BY key");
    while (select.step()) {
      auto key = select.column<std::string>(0);
      auto value = static_cast<int>(select.column<std::int64_t>(1));
      if (key == "schema_version") recorded.version = value;
      if (key == "compatible_schema_version") recorded.compatibleVersion = value;
    }
    return recorded;
  });
}

TEST_F(AgentStoreTest, TheFileRecordsTheNewestSchemaThatOpenedItAndTheHighestCompatibleOne) {
  const SchemaVersion own = agentSchemaVersion();
  // The agent's schema version equals its migration count, 10.
  ASSERT_EQ(own.version, static_cast<int>(kAllNames.size()));
  ASSERT_LE(own.compatibleVersion, own.version);
  struct Case {
    const char* name;
    std::optional<SchemaVersion> before;  // as a program of that schema left the file
    SchemaVersion after;
  };
  // An older file is raised to this agent's pair. A newer file keeps its higher version, and its
  // compatible version is raised to this agent's when lower: with a stored compatible version of
  // 1, the file ends with own.compatibleVersion.
  const Case cases[] = {
      {"a new file", std::nullopt, own},
      {"a file of an older agent", SchemaVersion{3, 2}, own},
      {"a file of a newer agent that this one may write", SchemaVersion{own.version + 2, own.compatibleVersion},
       SchemaVersion{own.version + 2, own.compatibleVersion}},
      {"the newer agent's file that said older agents may write it", SchemaVersion{own.version + 2, 1},
       SchemaVersion{own.version + 2, own.compatibleVersion}},
      {"a newer agent's file that only this one's schema may write", SchemaVersion{own.version + 1, own.version},
       SchemaVersion{own.version + 1, own.version}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quorlin::testing::TemporaryFolder folder;
    // Opening with no migrations only stamps the given pair, standing in for the program that left
    // the file; the temporary closes the file at once.
    if (c.before) AgentStore(folder.path(), {}, *c.before);
    AgentStore store(folder.path(), agentMigrations(), own);
    EXPECT_EQ(appliedNames(store), kAllNames);
    EXPECT_EQ(recordedSchema(folder.path()), c.after);
  }
}

TEST_F(AgentStoreTest, AFileOnlyANewerSchemaMayWriteIsRefusedNamingBothAndLeftUnchanged) {
  const SchemaVersion own = agentSchemaVersion();
  auto migrations = agentMigrations();
  migrations.push_back({"future_v1", [](Connection& db) { db.exec("CREATE TABLE future (id TEXT PRIMARY KEY)"); }});
  { AgentStore newer(directory.path(), migrations, SchemaVersion{own.version + 1, own.version + 1}); }
  // Taken after the newer store closed, so any write by the refused open would show up as a
  // difference.
  const auto bytes = fileBytes(directory.path() / "Quorlin.sqlite");
  const auto entries = folderEntries(directory.path());

  RunLog log;
  try {
    // This agent's version is below the file's compatible version, own.version + 1, so the open is
    // refused before any migration runs.
    AgentStore store(directory.path(), log.wrap(agentMigrations()), own);
    FAIL() << "the open succeeded";
  } catch (const Error& error) {
    EXPECT_EQ(error.domain(), "AgentStore");
    EXPECT_EQ(error.code(), AgentStore::kWrittenByNewerSchema);
    EXPECT_EQ(error.message(),
              (directory.path() / "Quorlin.sqlite").string() + " was written by a newer agent: its schema version " +
                  std::to_string(own.version + 1) + " may be written only by agents of schema version " +
                  std::to_string(own.version + 1) + " or later, and this agent's is " + std::to_string(own.version) +
                  ". The file was left unchanged.");
  }
  EXPECT_TRUE(log.ran().empty());
  EXPECT_EQ(fileBytes(directory.path() / "Quorlin.sqlite"), bytes);
  EXPECT_EQ(folderEntries(directory.path()), entries);
  EXPECT_EQ(recordedSchema(directory.path()), (SchemaVersion{own.version + 1, own.version + 1}));
}

// What the user sees of a file the agent cannot use: its cause, and that nothing was written to
// it, which must then hold to the byte.
TEST_F(AgentStoreTest, AFileThatCannotBeOpenedIsRefusedNamingTheCauseAndLeftUnchanged) {
  const auto file = directory.path() / "Quorlin.sqlite";
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string cause;
  } cases[] = {
      {"not a database", [&] { std::ofstream(file, std::ios::binary) << std::string(8192, 'x'); },
       "file is not a database"},
      {"truncated",
       [&] {
         { AgentStore whole(directory.path(), agentMigrations(), agentSchemaVersion()); }
         // Cuts the complete file to 5096 bytes, leaving an incomplete database that SQLite
         // reports as malformed.
         std::filesystem::resize_file(file, 4096 + 1000);
       },
       "database disk image is malformed"},
      {"a symbolic link",
       [&] {
         { AgentStore elsewhere(directory.path() / "elsewhere", agentMigrations()); }
         // Mode 0644 is set here so the final check can show the refused open left the permissions
         // of the link's target alone.
         std::filesystem::permissions(directory.path() / "elsewhere" / "Quorlin.sqlite", std::filesystem::perms(0644));
         std::filesystem::create_symlink(directory.path() / "elsewhere" / "Quorlin.sqlite", file);
       },
       "it is a symbolic link, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a folder holding only the empty elsewhere subfolder.
    std::filesystem::remove_all(directory.path());
    std::filesystem::create_directories(directory.path() / "elsewhere");
    c.spoil();
    const auto bytes = fileBytes(file);
    const auto entries = folderEntries(directory.path());
    RunLog log;
    try {
      AgentStore store(directory.path(), log.wrap(agentMigrations()), agentSchemaVersion());
      ADD_FAILURE() << "the open succeeded";
    } catch (const Error& error) {
      EXPECT_EQ(error.domain(), sqlite::kErrorDomain);
      EXPECT_EQ(error.message(),
                "the database " + file.string() + " cannot be opened: " + c.cause + ". The file was left unchanged.");
    }
    // No migration ran, and both the file's bytes and the folder's entries are as before.
    EXPECT_TRUE(log.ran().empty());
    EXPECT_EQ(fileBytes(file), bytes);
    EXPECT_EQ(folderEntries(directory.path()), entries);
  }
  EXPECT_EQ(std::filesystem::status(directory.path() / "elsewhere" / "Quorlin.sqlite").permissions(),
            std::filesystem::perms(0644));
}

TEST_F(AgentStoreTest, TwoStoresOnOneFileSeeEachOthersWrites) {
  AgentStore first(directory.path(), agentMigrations());
  AgentStore second(directory.path(), agentMigrations());
  // Inserts one recents row through the given store's writer.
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
  // Each store sees the other's committed row on its next read.
  EXPECT_EQ(entities(second), std::vector<std::string>{"a"});
  touch(second, "b");
  EXPECT_EQ(entities(first), (std::vector<std::string>{"a", "b"}));
}

TEST_F(AgentStoreTest, ProcessesOpeningANewFileAtOnceRunEachMigrationOnce) {
  // Each child opens the store once the parent lets them all go. A migration run twice would
  // fail its CREATE TABLE or ADD COLUMN, and the child would exit non-zero.
  constexpr int kChildren = 4;
  // The children block reading this pipe; once the parent closes both ends, read returns
  // end-of-file in every child together, so they race to create and migrate one new file.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child closes its copy of the write end first, or its own descriptor would keep the pipe
    // open and its read would never see end-of-file.
    if (pid == 0) {
      ::close(gate[1]);
      char byte;
      (void)::read(gate[0], &byte, 1);  // returns when the parent closes the pipe
      try {
        // _exit skips atexit handlers and the test framework state copied from the parent; exit
        // code 2 marks a wrong list of names and 1 any exception.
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
    // Every child must exit normally with status 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  // After the race the file holds each name once, in order.
  EXPECT_EQ(appliedNames(AgentStore(directory.path(), agentMigrations())), kAllNames);
}

}  // namespace
