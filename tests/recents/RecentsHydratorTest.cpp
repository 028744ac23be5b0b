/*
 * Tests for RecentsHydrator, which turns stored recent-entry rows into RecentItems by looking up
 * the sheet or project each row names. The fixture gives the hydrator one lookup per product,
 * backed by maps that can be filled in, records every id looked up, and throws for failingID. The
 * date formatter wraps the store text in angle brackets, so the tests can see exactly which date
 * reached the subtitle.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "QuorlinAgent/platform/StoreDate.h"
#include "QuorlinAgent/recents/RecentsHydrator.h"
#include "recents/RecentsStoreFixture.h"

using namespace quorlin::recents;
using namespace quorlin::recents::testing;
using quorlin::platform::Date;
using ProductRow = RecentsHydrator::ProductRow;

namespace {

RecentEntryRow row(const char* app, const char* id, const char* openedAt) {
  return RecentEntryRow{1, "u1", app, id, storeDate(openedAt)};
}

class RecentsHydratorTest : public ::testing::Test {
 protected:
  RecentsHydrator hydrator() {
    auto lookup = [this](std::map<std::string, ProductRow>& table) {
      // Captures the map by reference, so entries added after hydrator() is called are still
      // visible to the lookup.
      return [this, &table](const std::string& id) -> std::optional<ProductRow> {
        lookups.push_back(id);
        // The id is recorded before the throw, so a failing lookup still shows up in lookups.
        if (id == failingID) throw std::runtime_error("disk I/O error");
        auto found = table.find(id);
        if (found == table.end()) return std::nullopt;
        return found->second;
      };
    };
    return RecentsHydrator(lookup(sheets), lookup(projects),
                           [](Date date) { return "<" + quorlin::platform::formatStoreDate(date) + ">"; });
  }

  std::map<std::string, ProductRow> sheets;
  std::map<std::string, ProductRow> projects;
  std::vector<std::string> lookups;
  std::string failingID;
};

TEST_F(RecentsHydratorTest, RowsBecomeItemsWithProductTitlesAndTheRowsTime) {
  sheets["s1"] = {"Packing", storeDate("2025-01-02 00:00:00.000")};
  sheets["s-empty"] = {"", storeDate("2025-01-02 00:00:00.000")};
  projects["p1"] = {"Blocking", storeDate("2025-01-06 00:00:00.000")};  // a day after it was opened

  // Rows with an app that is not recognised, here "Gravellion" and "other", are dropped; the
  // others keep their order, and a repeated id gives a repeated item.
  auto items = hydrator().hydrate(
      {row("gravellion", "s1", "2025-01-03 00:00:00.000"), row("Gravellion", "s1", "2025-01-03 00:00:00.000"),
       row("lumtara", "p1", "2025-01-05 00:00:00.000"), row("other", "x", "2025-01-05 00:00:00.000"),
       row("gravellion", "missing", "2025-01-04 00:00:00.000"), row("gravellion", "s-empty", "2025-01-04 00:00:00.000"),
       row("gravellion", "s1", "2025-01-01 00:00:00.000")});
  const std::vector<RecentItem> expected = {
      {"s1", QuorlinApp::gravellion, "Packing", "Sheet \xC2\xB7 updated <2025-01-02 00:00:00.000>",
       storeDate("2025-01-03 00:00:00.000")},
      {"p1", QuorlinApp::lumtara, "Blocking", "Project \xC2\xB7 updated <2025-01-06 00:00:00.000>",
       storeDate("2025-01-05 00:00:00.000")},
      {"missing", QuorlinApp::gravellion, "missing", "Loading\xE2\x80\xA6", storeDate("2025-01-04 00:00:00.000")},
      {"s-empty", QuorlinApp::gravellion, "", "Sheet \xC2\xB7 updated <2025-01-02 00:00:00.000>",
       storeDate("2025-01-04 00:00:00.000")},
      {"s1", QuorlinApp::gravellion, "Packing", "Sheet \xC2\xB7 updated <2025-01-02 00:00:00.000>",
       storeDate("2025-01-01 00:00:00.000")},
  };
  EXPECT_EQ(items, expected);
  // Unrecognised rows are never looked up.
  EXPECT_EQ(lookups, (std::vector<std::string>{"s1", "p1", "missing", "s-empty", "s1"}));
}

TEST_F(RecentsHydratorTest, NoRowsNoLookups) {
  EXPECT_TRUE(hydrator().hydrate({}).empty());
  EXPECT_TRUE(lookups.empty());
}

TEST_F(RecentsHydratorTest, AFailedLookupFailsTheWholeCall) {
  sheets["s1"] = {"Packing", storeDate("2025-01-02 00:00:00.000")};
  failingID = "p-bad";
  // The first row succeeds but the second throws, and the exception ends the call, so there is no
  // partial result.
  EXPECT_THROW(hydrator().hydrate({row("gravellion", "s1", "2025-01-03 00:00:00.000"),
                                   row("lumtara", "p-bad", "2025-01-03 00:00:00.000")}),
               std::runtime_error);
}

TEST_F(RecentsHydratorTest, TheDefaultPhraseIsTheAbbreviatedRelativeTime) {
  // No formatter is given here, so the default relative phrase is used.
  RecentsHydrator plain(
      [](const std::string&) {
        return ProductRow{"Packing",
                          quorlin::platform::systemNow() - std::chrono::minutes(5) - std::chrono::seconds(10)};
      },
      [](const std::string&) { return std::nullopt; });
  auto items = plain.hydrate({row("gravellion", "s1", "2025-01-03 00:00:00.000")});
  ASSERT_EQ(items.size(), 1u);
  // 5 minutes 10 seconds is shown as "5 min. ago", with the seconds dropped.
  EXPECT_EQ(items[0].subtitle, "Sheet \xC2\xB7 updated 5 min. ago");
}

}  // namespace
