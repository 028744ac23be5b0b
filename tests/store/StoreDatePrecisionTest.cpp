/*
 * Checks that earlierDateAtStorePrecision takes the earlier of two dates and cuts it down to whole
 * milliseconds, and that the result equals what a DATETIME column returns for that date.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "QuorlinAgent/store/AgentStore.h"
#include "QuorlinAgent/store/StoreDatePrecision.h"
#include "support/TemporaryFolder.h"
#include "support/TestDatabase.h"

using namespace quorlin::store;
using namespace quorlin::platform;
using namespace std::chrono;

namespace {

// Whole days plus 123ms, so any sub-millisecond offset added to it must come back as kBase.
const Date kBase = Date{} + hours(24 * 20797) + 123ms;  // 2026-12-10 00:00:00.123

struct Case {
  const char* what;
  Date a;
  Date b;
  Date expected;
};

TEST(StoreDatePrecision, GivesTheEarlierDateAtMillisecondPrecision) {
  // "before 1970": one nanosecond before the epoch becomes minus one millisecond, not zero, so the
  // cut rounds down rather than toward zero.
  const Case cases[] = {
      {"b earlier", kBase + 5s + 700us, kBase + 250us, kBase},
      {"a earlier", kBase + 999us, kBase + 2s, kBase},
      {"equal", kBase + 456789ns, kBase + 456789ns, kBase},
      {"whole milliseconds unchanged", kBase + 1ms, kBase + 3ms, kBase + 1ms},
      {"before 1970", Date{} - 1ns, Date{} + 1s, Date{} - 1ms},
  };
  for (const auto& c : cases) EXPECT_EQ(earlierDateAtStorePrecision(c.a, c.b), c.expected) << c.what;
}

TEST(StoreDatePrecision, EqualsWhatADateColumnGivesBack) {
  quorlin::testing::TemporaryFolder directory;
  // A DATETIME column as the products declare theirs.
  AgentStore store(
      directory.path(),
      {{"dates_v1", [](sqlite::Connection& db) { db.exec("CREATE TABLE dates (at DATETIME NOT NULL)"); }}});
  // 777777ns is under one millisecond, so the stored value should read back as kBase.
  Date written = kBase + 777777ns;
  auto readBack = store.dbWriter().write([&](sqlite::Connection& db) {
    db.execute("INSERT INTO dates (at) VALUES (?)", written);
    auto select = db.prepare("SELECT at FROM dates");
    select.step();
    return select.column<Date>(0);
  });
  // written + 1h makes written the earlier date.
  EXPECT_EQ(earlierDateAtStorePrecision(written, written + 1h), readBack);
}

}  // namespace
