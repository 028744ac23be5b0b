/*
 * Tests the settings page models, which share one AgentPreferences record stored under a single
 * key in a temporary Defaults file. They cover the tab table and its raw values, the stored tab
 * selection and how an unreadable record falls back, the recents tab's edits and clear reporting,
 * and the labs tab's per-application sections and per-experiment flags. The PagesTest fixture
 * gives each test a fresh folder, Defaults and preferences. storedRecord returns the raw stored
 * text, or empty text when the key is absent.
 */
#include <gtest/gtest.h>

#include "QuorlinAgent/app/LabsTabModel.h"
#include "QuorlinAgent/app/RecentsTabModel.h"
#include "QuorlinAgent/app/SettingsWindowModel.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/sqlite/SQLiteError.h"
#include "support/TemporaryFolder.h"

using quorlin::app::AgentPreferences;
using quorlin::app::LabsExperiment;
using quorlin::app::LabsTabModel;
using quorlin::app::RecentsTabModel;
using quorlin::app::SettingsTab;
using quorlin::app::SettingsWindowModel;
using quorlin::platform::Defaults;

namespace {

struct PagesTest : ::testing::Test {
  quorlin::testing::TemporaryFolder folder;
  std::shared_ptr<Defaults> defaults = std::make_shared<Defaults>(folder / "standard.json");
  std::shared_ptr<AgentPreferences> preferences = std::make_shared<AgentPreferences>(defaults);
  // value_or yields empty text before anything is stored, so a find on it simply reports npos
  // instead of failing.
  std::string storedRecord() { return defaults->dataValue(AgentPreferences::userDefaultsKey).value_or(""); }
};

TEST_F(PagesTest, TabsHaveTheirTitlesSymbolsAndRawValuesInSidebarOrder) {
  struct Row {
    SettingsTab tab;
    const char *title, *symbol, *raw;
  } rows[] = {
      {SettingsTab::account, "Account", "person.crop.circle", "account"},
      {SettingsTab::mcp, "MCP", "bolt.horizontal.circle", "mcp"},
      {SettingsTab::localAI, "Local AI", "cpu", "local_ai"},
      {SettingsTab::recents, "Recents", "clock.arrow.circlepath", "recents"},
      {SettingsTab::apps, "Apps", "square.stack.3d.up", "apps"},
      {SettingsTab::rendering, "Rendering", "film", "rendering"},
      {SettingsTab::labs, "Labs", "testtube.2", "labs"},
  };
  // Rows are checked against kAllSettingsTabs by position, so this table also fixes the sidebar
  // order; reordering either one breaks the test.
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(quorlin::app::kAllSettingsTabs[i], rows[i].tab);
    EXPECT_EQ(quorlin::app::title(rows[i].tab), rows[i].title);
    EXPECT_EQ(quorlin::app::symbolName(rows[i].tab), rows[i].symbol);
    EXPECT_EQ(quorlin::app::rawValue(rows[i].tab), rows[i].raw);
  }
  // Raw values decode only by exact match: neither the title spelling nor the camel-case
  // enumerator spelling is accepted.
  EXPECT_FALSE(quorlin::app::settingsTabFromRawValue("Account"));
  EXPECT_FALSE(quorlin::app::settingsTabFromRawValue("localAI"));
}

TEST_F(PagesTest, SelectionIsStoredAndAnUnreadableRecordOpensOnAccount) {
  SettingsWindowModel window(preferences);
  EXPECT_EQ(window.selectedTab(), SettingsTab::account);
  window.select(SettingsTab::rendering);
  window.select(std::nullopt);  // a cleared selection keeps the stored tab
  EXPECT_NE(storedRecord().find("\"selectedTab\":\"rendering\""), std::string::npos) << storedRecord();
  // A new model over a new AgentPreferences on the same defaults proves that the selection was
  // written to storage, not kept only in memory.
  EXPECT_EQ(SettingsWindowModel(std::make_shared<AgentPreferences>(defaults)).selectedTab(), SettingsTab::rendering);

  struct Case {
    const char* stored;
    SettingsTab opens;
    std::int64_t recentsCount;
  } cases[] = {
      {"local_ai", SettingsTab::localAI, 50},
      {"localAI", SettingsTab::account, 20},  // the whole record falls back to the defaults
  };
  for (const auto& c : cases) {
    // Each case starts from the defaults with recentsCount set to 50 instead of the default 20, so
    // the count shows whether the whole record was kept or thrown away.
    auto snapshot = AgentPreferences::Snapshot::defaults;
    snapshot.recentsCount = 50;
    auto document = AgentPreferences::encode(snapshot);
    auto at = document.find("\"account\"");
    // Replaces the first occurrence of the 9-character token made of the quoted word account (7
    // letters plus 2 quotes) with the case's quoted raw value.
    document.replace(at, 9, "\"" + std::string(c.stored) + "\"");
    defaults->setData(AgentPreferences::userDefaultsKey, document);
    auto reread = std::make_shared<AgentPreferences>(defaults);
    // local_ai decodes, so the tab opens and 50 survives; localAI makes the record unreadable, so
    // the tab opens on account and the count returns to 20.
    EXPECT_EQ(SettingsWindowModel(reread).selectedTab(), c.opens) << c.stored;
    EXPECT_EQ(reread->snapshot().recentsCount, c.recentsCount) << c.stored;
  }
}

TEST_F(PagesTest, RecentsTabEditsThePreferencesAndReportsClearFailures) {
  std::optional<std::string> user;
  std::vector<std::string> cleared;
  bool clearFails = false;
  // The model takes a current-user source and a clear callback; the callback throws a
  // platform::Error in the sqlite domain when clearFails is set and otherwise records the id.
  RecentsTabModel tab(preferences, {[&] { return user; },
                                    [&](const std::string& id) {
                                      if (clearFails)
                                        throw quorlin::platform::Error(quorlin::platform::sqlite::kErrorDomain, 10,
                                                                       "disk I/O error");
                                      cleared.push_back(id);
                                    }});
  EXPECT_EQ(tab.countText(), "Show 20 recent items");
  // Index 1 is the segment for the default 20; a count with no segment, such as the 30 stored
  // below, gives no index.
  EXPECT_EQ(tab.selectedCountIndex(), 1u);
  tab.setRecentsCount(50);
  EXPECT_EQ(tab.countText(), "Show 50 recent items");
  EXPECT_EQ(AgentPreferences::load(*defaults).recentsCount, 50);
  auto snapshot = preferences->snapshot();
  snapshot.recentsCount = 30;  // stored by hand: no segment
  // The update goes through the preferences, not the tab, which shows that the tab reads the live
  // snapshot each time.
  preferences->update(snapshot);
  EXPECT_FALSE(tab.selectedCountIndex());
  EXPECT_EQ(tab.countText(), "Show 30 recent items");
  // Turning one application's switch off leaves the other application's switch on.
  tab.setIncludeLumtara(false);
  EXPECT_FALSE(AgentPreferences::load(*defaults).includeLumtaraInRecents);
  EXPECT_TRUE(AgentPreferences::load(*defaults).includeGravellionInRecents);

  struct Case {
    const char* what;
    std::optional<std::string> user;
    bool fails;
    std::optional<std::string> error;
  } cases[] = {
      {"signed out", std::nullopt, false, "Not signed in \u2014 nothing to clear."},
      {"store refuses", "auth0|u1", true, "disk I/O error"},
      {"cleared", "auth0|u1", false, std::nullopt},
  };
  // user and clearFails are captured by reference, so each case changes what the callbacks see
  // before clearAll runs.
  for (const auto& c : cases) {
    user = c.user;
    clearFails = c.fails;
    tab.clearAll();
    // A case with no expected error must leave clearError empty; expected texts are matched as
    // substrings of the reported message.
    if (!c.error) {
      EXPECT_FALSE(tab.clearError()) << c.what;
      continue;
    }
    ASSERT_TRUE(tab.clearError()) << c.what;
    EXPECT_NE(tab.clearError()->find(*c.error), std::string::npos) << *tab.clearError();
  }
  // Only the successful case records an id: the failing call throws before push_back, and the
  // signed-out case never got that far.
  EXPECT_EQ(cleared, (std::vector<std::string>{"auth0|u1"}));
}

TEST_F(PagesTest, LabsListsEachApplicationAndStoresSwitchesAtOnce) {
  // With the shipped experiment list, all three application sections are present but empty.
  LabsTabModel empty(defaults, LabsTabModel::shippedExperiments());
  auto sections = empty.sections();
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[0].title, "Quorlin");
  EXPECT_EQ(sections[1].title, "Lumtara");
  EXPECT_EQ(sections[2].title, "Gravellion");
  for (const auto& section : sections) EXPECT_TRUE(section.experiments.empty());

  // The first field becomes the stored key under the labs. prefix, and the application text places
  // the experiment in the second section.
  LabsExperiment fast{"fastScrub", "Lumtara", "Fast scrubbing", "Scrub previews at half resolution."};
  LabsTabModel labs(defaults, {fast});
  sections = labs.sections();
  EXPECT_TRUE(sections[0].experiments.empty());
  ASSERT_EQ(sections[1].experiments.size(), 1u);
  EXPECT_FALSE(labs.isOn(fast));
  // setOn writes at once, so the raw defaults value is checked right after each call.
  labs.setOn(fast, true);
  EXPECT_EQ(defaults->value("labs.fastScrub"), quorlin::platform::Json(true));
  labs.setOn(fast, false);
  EXPECT_EQ(defaults->value("labs.fastScrub"), quorlin::platform::Json(false));
  defaults->set("labs.fastScrub", true);  // written by another program of the group
  // A fresh model reads the flag from the defaults instead of caching it, so a value written
  // outside the model shows up.
  EXPECT_TRUE(LabsTabModel(defaults, {fast}).isOn(fast));
}

}  // namespace
