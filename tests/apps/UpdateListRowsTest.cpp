/*
 * Tests the functions in UpdateListRows that turn AppUpdateState values into menu rows, the check
 * button title and a one-line summary of a finished check. Each case is built by the state helper,
 * which fixes the installed and offered versions, so whole expected rows can be written out and
 * compared with operator==.
 */
#include <gtest/gtest.h>

#include "QuorlinAgent/apps/UpdateListRows.h"

using namespace quorlin::apps;
namespace Rows = quorlin::apps::UpdateListRows;

namespace {

// Fixes installed version 2.3.0; only available and availableInStore get an item, build 231 and
// version 2.3.1, with notes carried as its release-notes link.
AppUpdateState state(UpdatableApp app, UpdateStatus::Kind kind, std::optional<std::string> notes = std::nullopt) {
  AppUpdateState result{app, "2.3.0", {kind, std::nullopt}};
  if (kind == UpdateStatus::Kind::available || kind == UpdateStatus::Kind::availableInStore) {
    result.status.item = AppcastItem{231, "2.3.1", std::move(notes), std::nullopt, std::nullopt};
  }
  return result;
}

TEST(UpdateListRowsTest, EachStatusShowsItsTextOrItsActions) {
  using Kind = UpdateStatus::Kind;
  struct Case {
    const char* what;
    AppUpdateState state;
    Rows::Row row;
  } cases[] = {
      {"up to date",
       state(UpdatableApp::lumtara, Kind::upToDate),
       {UpdatableApp::lumtara, "Lumtara", "2.3.0", {}, "Up to date", false, {}, {}, {}, 0, {}}},
      {"feed failed",
       state(UpdatableApp::gravellion, Kind::unknown),
       {UpdatableApp::gravellion, "Gravellion", "2.3.0", {}, "\u2014", true, {}, {}, {}, 0, {}}},
      {"agent entry without a download address",
       [] {
         auto unknown = state(UpdatableApp::agent, Kind::unknown);
         unknown.status.problem = "The feed\u2019s entry for 2.4 gives no download address.";
         return unknown;
       }(),
       {UpdatableApp::agent,
        "Quorlin",
        "2.3.0",
        {},
        "\u2014",
        true,
        "The feed\u2019s entry for 2.4 gives no download address.",
        {},
        {},
        0,
        {}}},
      {"store copy",
       state(UpdatableApp::lumtara, Kind::availableInStore),
       {UpdatableApp::lumtara,
        "Lumtara",
        "2.3.0",
        {},
        "2.3.1 in TestFlight or App Store",
        false,
        "This copy came from TestFlight or the App Store, so it updates there.",
        {},
        {},
        0,
        {}}},
      {"agent available",
       state(UpdatableApp::agent, Kind::available, "https://quorlin.example/notes/231"),
       {UpdatableApp::agent,
        "Quorlin",
        "2.3.1",
        "Installed: 2.3.0",
        {},
        false,
        {},
        "Update\u2026",
        "Skip 2.3.1",
        231,
        "https://quorlin.example/notes/231"}},
      {"product available without notes",
       state(UpdatableApp::gravellion, Kind::available),
       {UpdatableApp::gravellion,
        "Gravellion",
        "2.3.1",
        "Installed: 2.3.0",
        {},
        false,
        {},
        "Open to Update",
        "Skip 2.3.1",
        231,
        {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Rows::row(c.state), c.row) << c.what;
  // checkTitle swaps the button text while a check runs.
  EXPECT_EQ(Rows::checkTitle(false), "Check for Updates\u2026");
  EXPECT_EQ(Rows::checkTitle(true), "Checking\u2026");
}

// Both available kinds count as updates, so the agent plus a store copy reads 2 updates found;
// unknown apps are named in order, joined with commas and a final and; an empty list reads as up
// to date.
TEST(UpdateListRowsTest, ACheckResultNamesWhatWasFoundAndWhatCouldNotBeChecked) {
  using Kind = UpdateStatus::Kind;
  struct Case {
    std::vector<AppUpdateState> states;
    std::string text;
  } cases[] = {
      {{}, "Everything is up to date"},
      {{state(UpdatableApp::agent, Kind::upToDate), state(UpdatableApp::lumtara, Kind::upToDate)},
       "Everything is up to date"},
      {{state(UpdatableApp::agent, Kind::available)}, "1 update found"},
      {{state(UpdatableApp::agent, Kind::available), state(UpdatableApp::lumtara, Kind::availableInStore)},
       "2 updates found"},
      {{state(UpdatableApp::lumtara, Kind::unknown)}, "Couldn\u2019t check Lumtara"},
      {{state(UpdatableApp::agent, Kind::unknown), state(UpdatableApp::lumtara, Kind::unknown),
        state(UpdatableApp::gravellion, Kind::unknown)},
       "Couldn\u2019t check Quorlin, Lumtara and Gravellion"},
      {{state(UpdatableApp::agent, Kind::available), state(UpdatableApp::gravellion, Kind::unknown)},
       "1 update found; couldn\u2019t check Gravellion"},
  };
  for (const auto& c : cases) EXPECT_EQ(Rows::checkResult(c.states), c.text);
}

// Only http or https links, in either case, with a proper host become a What's New link; other
// schemes, a missing host, a host with a space and a relative path give none.
TEST(UpdateListRowsTest, WhatsNewIsOfferedOnlyForWebLinks) {
  struct Case {
    const char* link;
    bool offered;
  } cases[] = {
      {"https://quorlin.example/notes", true},
      {"HTTP://quorlin.example/notes", true},
      {"file:///etc/passwd", false},
      {"lumtara://open?id=1", false},
      {"quorlin://callback?code=x", false},
      {"javascript:alert(1)", false},
      {"https:///no-host", false},
      {"https://bad host/", false},
      {"/relative/notes", false},
  };
  for (const auto& c : cases) {
    auto row = Rows::row(state(UpdatableApp::lumtara, UpdateStatus::Kind::available, c.link));
    EXPECT_EQ(row.whatsNewLink.has_value(), c.offered) << c.link;
    EXPECT_TRUE(row.buttonTitle) << c.link;  // the update itself is still offered
  }
}

}  // namespace
