/*
 * Tests for Connection and Statement, the SQLite wrappers: how values are bound and read back, how
 * wrong-kind reads fail, how errors are reported, and how prepared statements are reused. Most
 * tests store a single value through roundTrip, then read it back and check its SQLite typeof().
 * Reads of the wrong kind, preparing anything other than exactly one statement, and SQLite
 * failures all come back as an Error in the sqlite domain with an extended result code. The final
 * tests show that prepare hands back a cached statement, reset and unbound, for text it has seen
 * before, and still works beyond the number of texts the connection keeps.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QuorlinAgent/platform/StoreDate.h"
#include "QuorlinAgent/platform/sqlite/Connection.h"
#include "QuorlinAgent/platform/sqlite/SQLiteError.h"
#include "support/TemporaryFolder.h"
#include "support/TestDatabase.h"

using namespace quorlin::platform;
using namespace quorlin::platform::sqlite;
using namespace std::chrono_literals;

namespace {

class StatementTest : public ::testing::Test {
 protected:
  // directory is declared before db, so it exists before the connection opens its file inside it.
  StatementTest() : db(directory.path() / "test.sqlite", Connection::Mode::readWriteCreate, 5000ms) {
    db.exec("CREATE TABLE value (x)");  // no type affinity: values keep the kind they are bound as
  }

  // Stores one bound value and gives back a statement positioned on it, with its typeof().
  template <class T>
  Statement roundTrip(const T& value) {
    // Clears earlier rounds so the SELECT returns exactly one row.
    db.exec("DELETE FROM value");
    db.execute("INSERT INTO value (x) VALUES (?)", value);
    auto select = db.prepare("SELECT x, typeof(x) AS kind FROM value");
    EXPECT_TRUE(select.step());
    return select;
  }

  quorlin::testing::TemporaryFolder directory;
  Connection db;
};

TEST_F(StatementTest, EmptyTextAndEmptyBlobAreStoredAsValuesNotNull) {
  // An empty string_view is bound as text of length zero, not as NULL.
  auto text = roundTrip(std::string_view());
  EXPECT_EQ(text.column<std::string>("kind"), "text");
  EXPECT_EQ(text.column<std::string>(0), "");

  auto blob = roundTrip(Blob{});
  EXPECT_EQ(blob.column<std::string>("kind"), "blob");
  EXPECT_EQ(blob.column<Blob>(0), Blob{});
}

TEST_F(StatementTest, TextAndBlobsComeBackByteForByte) {
  // Built with an explicit length of 18 so the embedded nul byte is part of the string and must
  // survive the round trip.
  const std::string text("caf\xC3\xA9 \xE2\x9C\x93 and a\0nul", 18);
  EXPECT_EQ(roundTrip(text).column<std::string>(0), text);
  const Blob blob{0x00, 0xFF, 0x10, 0x00};
  EXPECT_EQ(roundTrip(blob).column<Blob>(0), blob);
}

TEST_F(StatementTest, IntegersKeepTheirFullRange) {
  for (std::int64_t value : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1}, std::int64_t{0},
                             std::numeric_limits<std::int64_t>::max()}) {
    auto row = roundTrip(value);
    EXPECT_EQ(row.column<std::string>("kind"), "integer");
    EXPECT_EQ(row.column<std::int64_t>(0), value);
  }
  EXPECT_EQ(roundTrip(true).column<std::int64_t>(0), 1);
  // An unsigned 7 is stored as an integer and read back as int.
  EXPECT_EQ(roundTrip(7u).column<int>(0), 7);
  EXPECT_EQ(roundTrip(2.5).column<double>(0), 2.5);
  // The largest uint64 does not fit SQLite's signed 64-bit integers, so binding it throws instead
  // of wrapping around.
  EXPECT_THROW(roundTrip(std::numeric_limits<std::uint64_t>::max()), Error);
}

TEST_F(StatementTest, AbsentOptionalIsNullAndReadsBackAbsent) {
  auto absent = roundTrip(std::optional<std::string>());
  EXPECT_EQ(absent.column<std::string>("kind"), "null");
  EXPECT_EQ(absent.column<std::optional<std::string>>(0), std::nullopt);
  // An absent optional reads as nullopt for Date as well, instead of failing to parse.
  EXPECT_EQ(absent.column<std::optional<Date>>(0), std::nullopt);

  auto present = roundTrip(std::optional<std::int64_t>(42));
  EXPECT_EQ(present.column<std::optional<std::int64_t>>(0), 42);
}

TEST_F(StatementTest, DatesAreStoredAsStoreTextAndReadBackToTheMillisecond) {
  // 20000 days after the epoch plus 123456789 ns; only the 123 ms survive, so reading back matches
  // the date floored to milliseconds.
  Date date = Date{} + std::chrono::hours(24 * 20000) + 123456789ns;
  auto row = roundTrip(date);
  EXPECT_EQ(row.column<std::string>(0), formatStoreDate(date));
  EXPECT_EQ(row.column<Date>(0), std::chrono::floor<std::chrono::milliseconds>(date));
}

struct DecodingCase {
  const char* what;
  const char* sql;
  std::function<void(Statement&)> read;
};

TEST_F(StatementTest, ReadingAValueOfTheWrongKindIsADecodingError) {
  // Each case reads a column whose stored kind does not match the requested type; no case is
  // converted silently, and all fail with SQLITE_MISMATCH.
  const DecodingCase cases[] = {
      {"NULL as text", "SELECT NULL AS c", [](Statement& s) { s.column<std::string>(0); }},
      {"NULL as integer", "SELECT NULL AS c", [](Statement& s) { s.column<std::int64_t>(0); }},
      {"NULL as date", "SELECT NULL AS c", [](Statement& s) { s.column<Date>(0); }},
      {"text as integer", "SELECT 'abc' AS c", [](Statement& s) { s.column<std::int64_t>(0); }},
      {"integer as text", "SELECT 12 AS c", [](Statement& s) { s.column<std::string>(0); }},
      {"blob as text", "SELECT x'00' AS c", [](Statement& s) { s.column<std::string>(0); }},
      {"text as blob", "SELECT 'a' AS c", [](Statement& s) { s.column<Blob>(0); }},
      {"real as integer", "SELECT 1.5 AS c", [](Statement& s) { s.column<std::int64_t>(0); }},
      {"text that is no date", "SELECT 'yesterday' AS c", [](Statement& s) { s.column<Date>(0); }},
      {"number as date", "SELECT 1700000000 AS c", [](Statement& s) { s.column<Date>(0); }},
      {"too large for int", "SELECT 4294967296 AS c", [](Statement& s) { s.column<int>(0); }},
      {"unknown column name", "SELECT 1 AS c", [](Statement& s) { s.column<std::int64_t>("d"); }},
  };
  for (const auto& c : cases) {
    auto statement = db.prepare(c.sql);
    ASSERT_TRUE(statement.step());
    try {
      c.read(statement);
      ADD_FAILURE() << c.what << ": read without error";
    } catch (const Error& error) {
      EXPECT_EQ(error.domain(), sqlite::kErrorDomain) << c.what;
      EXPECT_EQ(error.code(), SQLITE_MISMATCH) << c.what;
    }
  }
}

TEST_F(StatementTest, ColumnsAreFoundByExactName) {
  // Two names that differ only in case are two distinct columns.
  auto statement = db.prepare("SELECT 1 AS owner_id, 2 AS Owner_ID");
  ASSERT_TRUE(statement.step());
  EXPECT_EQ(statement.column<std::int64_t>("owner_id"), 1);
  EXPECT_EQ(statement.column<std::int64_t>("Owner_ID"), 2);
  EXPECT_EQ(statement.columnIndex("Owner_ID"), 1);
}

TEST_F(StatementTest, ResetRunsAgainWithBindingsCleared) {
  auto statement = db.prepare("SELECT ?");
  statement.bind(1, "first");
  ASSERT_TRUE(statement.step());
  EXPECT_EQ(statement.column<std::string>(0), "first");
  // reset also drops the binding, so the parameter is unbound on the next run and reads as NULL.
  statement.reset();
  ASSERT_TRUE(statement.step());
  EXPECT_TRUE(statement.isNull(0));
}

TEST_F(StatementTest, PrepareTakesExactlyOneStatement) {
  // A trailing comment after the one statement is allowed.
  EXPECT_NO_THROW(db.prepare("SELECT 1;  -- trailing comment\n"));
  // A second statement, empty text, and a comment with no statement are all refused with
  // SQLITE_MISUSE.
  for (const char* sql : {"SELECT 1; DROP TABLE value", "", "  -- only a comment"}) {
    try {
      db.prepare(sql);
      ADD_FAILURE() << sql;
    } catch (const Error& error) {
      EXPECT_EQ(error.code(), SQLITE_MISUSE) << sql;
    }
  }
  // The value table still exists, so the DROP after the first statement never ran.
  EXPECT_EQ(quorlin::testing::countRows(db, "SELECT count(*) FROM sqlite_master WHERE name = 'value'"), 1);
}

struct SQLErrorCase {
  const char* sql;
  long long code;
  const char* message;
};

TEST_F(StatementTest, SQLiteFailuresCarryTheExtendedCodeAndMessage) {
  db.exec("CREATE TABLE item (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE)");
  db.exec("INSERT INTO item VALUES ('a', 'one')");
  const SQLErrorCase cases[] = {
      {"SELEC 1", SQLITE_ERROR, "near \"SELEC\": syntax error"},
      {"INSERT INTO item VALUES ('a', 'two')", SQLITE_CONSTRAINT_PRIMARYKEY, "UNIQUE constraint failed: item.id"},
      {"INSERT INTO item VALUES ('b', 'one')", SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: item.name"},
      {"INSERT INTO item VALUES ('c', NULL)", SQLITE_CONSTRAINT_NOTNULL, "NOT NULL constraint failed: item.name"},
      {"SELECT * FROM missing", SQLITE_ERROR, "no such table: missing"},
  };
  for (const auto& c : cases) {
    try {
      db.execute(c.sql);
      ADD_FAILURE() << c.sql;
    } catch (const Error& error) {
      EXPECT_EQ(error.domain(), sqlite::kErrorDomain) << c.sql;
      EXPECT_EQ(error.code(), c.code) << c.sql;
      EXPECT_EQ(error.message(), c.message) << c.sql;
    }
  }
}

TEST_F(StatementTest, SavepointUndoesOnlyItsOwnWork) {
  // The savepoints below are nested inside this outer transaction.
  db.exec("BEGIN IMMEDIATE");
  db.execute("INSERT INTO value (x) VALUES (?)", "outer");
  // The exception is rethrown after the savepoint rolls back its insert; the outer insert is kept.
  EXPECT_THROW(db.savepoint([](Connection& inner) {
    inner.execute("INSERT INTO value (x) VALUES (?)", "inner");
    throw std::runtime_error("undo me");
  }),
               std::runtime_error);
  // savepoint returns the body's value, here the row count of its one insert.
  auto kept = db.savepoint([](Connection& inner) {
    inner.execute("INSERT INTO value (x) VALUES (?)", "kept");
    return inner.changes();
  });
  EXPECT_EQ(kept, 1);
  db.exec("COMMIT");

  auto rows = db.prepare("SELECT x FROM value ORDER BY rowid");
  std::vector<std::string> values;
  while (rows.step()) values.push_back(rows.column<std::string>(0));
  EXPECT_EQ(values, (std::vector<std::string>{"outer", "kept"}));
}

}  // namespace

TEST_F(StatementTest, AStatementMadeAgainFromTheSameTextIsReusedResetAndUnbound) {
  // The raw handle is kept after the wrapper is gone, only to compare it with the next prepare.
  sqlite3_stmt* first = nullptr;
  {
    auto statement = db.prepare("SELECT ?");
    statement.bind(1, "first");
    // Left on its row, so the cache has to reset it when it gets the statement back.
    ASSERT_TRUE(statement.step());  // left on its row
    first = statement.handle();
  }
  auto again = db.prepare("SELECT ?");
  // The same text gives back the same compiled statement.
  EXPECT_EQ(again.handle(), first);
  ASSERT_TRUE(again.step());
  // The earlier binding was cleared, so the parameter reads as NULL, and after that one row the
  // statement is done.
  EXPECT_TRUE(again.isNull(0));
  EXPECT_FALSE(again.step());
}

TEST_F(StatementTest, StatementsOfOneTextInUseAtOnceRunApart) {
  for (int x : {1, 2, 3}) db.execute("INSERT INTO value (x) VALUES (?)", x);
  // The same query nested in its own loop: each statement keeps its own position and bindings.
  const char* sql = "SELECT x FROM value WHERE x >= ? ORDER BY x";
  std::vector<std::pair<int, int>> pairs;
  auto outer = db.prepare(sql);
  outer.bind(1, 2);
  while (outer.step()) {
    auto inner = db.prepare(sql);
    // The cached statement is still in use by outer, so inner must be a separate statement with
    // its own position and bindings.
    EXPECT_NE(inner.handle(), outer.handle());
    inner.bind(1, 3);
    while (inner.step()) pairs.emplace_back(outer.column<int>(0), inner.column<int>(0));
  }
  // Outer yields 2 and 3 and inner yields only 3, which gives the pairs (2,3) and (3,3).
  EXPECT_EQ(pairs, (std::vector<std::pair<int, int>>{{2, 3}, {3, 3}}));
}

TEST_F(StatementTest, AReusedStatementLetsGoOfItsTableAndFollowsSchemaChanges) {
  db.execute("INSERT INTO value (x) VALUES (1), (2)");
  {
    auto rows = db.prepare("SELECT * FROM value");
    // The wrapper is destroyed partway through the rows; if the statement were not reset, the DROP
    // below would fail.
    ASSERT_TRUE(rows.step());  // given back in the middle of its rows
  }
  // A statement still stepping would hold the table: SQLite refuses to drop a table in use.
  EXPECT_NO_THROW(db.exec("DROP TABLE value"));
  db.exec("CREATE TABLE value (x, y)");
  db.execute("INSERT INTO value (x, y) VALUES (1, 2)");
  auto rows = db.prepare("SELECT * FROM value");
  ASSERT_TRUE(rows.step());
  // A statement prepared after the schema change sees the new two-column table.
  EXPECT_EQ(rows.columnCount(), 2);
  EXPECT_EQ(rows.column<int>(1), 2);
}

TEST_F(StatementTest, TextsBeyondTheKeptNumberStillRun) {
  // Past the number of texts a connection keeps, statements are compiled and finalized each time.
  for (std::size_t round = 0; round < 2; ++round) {
    // Eight more distinct texts than are kept, run twice, so the second round has to recompile
    // texts that have already been evicted.
    for (std::size_t i = 0; i < Connection::kCachedStatements + 8; ++i) {
      auto statement = db.prepare("SELECT " + std::to_string(i) + ", ?");
      // Binding the round number shows that each run uses its own binding and not one left over
      // from the first round.
      statement.bind(1, static_cast<std::int64_t>(round));
      ASSERT_TRUE(statement.step());
      EXPECT_EQ(statement.column<std::int64_t>(0), static_cast<std::int64_t>(i));
      EXPECT_EQ(statement.column<std::int64_t>(1), static_cast<std::int64_t>(round));
    }
  }
}
