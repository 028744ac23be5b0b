/*
 * Tests how AgentPreferences loads, checks and saves one JSON document kept as text data under a
 * single key in a file-backed Defaults, and how AgentPreferencesAIBridge reads that same key. Each
 * test builds the fixture's Defaults over a fresh temporary folder and may seed it with store().
 * It then constructs preferences and compares snapshots with Snapshot::defaults or with
 * fullDocument. update and mutate persist every key and notify observers only on a real change,
 * while setSnapshot changes memory alone. A second AgentPreferences over the same Defaults is how
 * the tests read back what was actually persisted.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "QuorlinAgent/app/AgentPreferences.h"
#include "QuorlinAgent/app/AgentPreferencesAIBridge.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Json.h"
#include "support/TemporaryFolder.h"

using namespace quorlin::app;
using quorlin::localai::AITask;
using quorlin::platform::Defaults;
using quorlin::platform::Json;
using quorlin::testing::TemporaryFolder;

namespace {

// Reading the key from AgentPreferences keeps store() and the direct Defaults checks on the same
// entry the class uses.
constexpr const char* kKey = AgentPreferences::userDefaultsKey;

// Each test gets its own temporary folder, so the JSON file behind Defaults starts absent and
// nothing carries over between tests.
struct PreferencesFixture : ::testing::Test {
  TemporaryFolder folder;
  // Held as a shared pointer so the preferences under test, any second AgentPreferences built for
  // read-back, and the bridge all work on one file.
  std::shared_ptr<Defaults> defaults = std::make_shared<Defaults>(folder / "QuorlinAgent.json");

  // Stores the document serialized to text with set data, the form AgentPreferences reads; the
  // same document set as a JSON value is treated as unreadable further down.
  void store(const Json& document) { defaults->setData(kKey, document.dump()); }

  // All keys but includeLumtaraInRecents differ from the defaults (7 against 20, local_ai against
  // account, and so on), so a load that fell back to defaults cannot pass for one that read this
  // document.
  static Json fullDocument() {
    return Json{{"recentsCount", 7},
                {"includeGravellionInRecents", false},
                {"includeLumtaraInRecents", true},
                {"localAIPicks", {{"parse", "ollama:llama3"}}},
                {"cloudFallbackForLocalAI", false},
                {"selectedTab", "local_ai"},
                {"renderCacheEnabled", false}};
  }
};

// Building the preferences and reading a snapshot must not persist the defaults: the key is still
// absent afterwards.
TEST_F(PreferencesFixture, NothingStoredGivesDefaultsAndWritesNothing) {
  AgentPreferences preferences(defaults);
  auto snapshot = preferences.snapshot();
  EXPECT_EQ(snapshot.recentsCount, 20);
  EXPECT_TRUE(snapshot.includeGravellionInRecents);
  EXPECT_TRUE(snapshot.includeLumtaraInRecents);
  EXPECT_TRUE(snapshot.localAIPicks.empty());
  EXPECT_TRUE(snapshot.cloudFallbackForLocalAI);
  EXPECT_EQ(snapshot.selectedTab, SettingsTab::account);
  EXPECT_TRUE(snapshot.renderCacheEnabled);
  EXPECT_FALSE(defaults->value(kKey).has_value());
}

TEST_F(PreferencesFixture, StoredDocumentLoadsEveryField) {
  store(fullDocument());
  auto snapshot = AgentPreferences(defaults).snapshot();
  EXPECT_EQ(snapshot.recentsCount, 7);
  EXPECT_FALSE(snapshot.includeGravellionInRecents);
  EXPECT_EQ(snapshot.localAIPicks, (std::map<std::string, std::string>{{"parse", "ollama:llama3"}}));
  EXPECT_FALSE(snapshot.cloudFallbackForLocalAI);
  EXPECT_EQ(snapshot.selectedTab, SettingsTab::localAI);
  EXPECT_FALSE(snapshot.renderCacheEnabled);
}

// Unlike the required keys tested below, renderCacheEnabled may be missing or null and then reads
// as true, while the count of 7 and the localAI tab show the rest of the document still loaded.
TEST_F(PreferencesFixture, MissingOrNullCacheSwitchReadsAsOn) {
  for (bool asNull : {false, true}) {
    Json document = fullDocument();
    if (asNull) document["renderCacheEnabled"] = nullptr;
    else document.erase("renderCacheEnabled");
    store(document);
    auto snapshot = AgentPreferences(defaults).snapshot();
    EXPECT_TRUE(snapshot.renderCacheEnabled) << asNull;
    EXPECT_EQ(snapshot.recentsCount, 7) << asNull;
    EXPECT_EQ(snapshot.selectedTab, SettingsTab::localAI) << asNull;
  }
}

// Any unreadable document falls back to the defaults as a whole, and stays stored.
TEST_F(PreferencesFixture, UnreadableDocumentsGiveDefaults) {
  // Each case spoils one key of an otherwise full document, and that single bad key must discard
  // the whole document rather than only its own field.
  struct Case {
    const char* name;
    std::function<void(Json&)> spoil;
  };
  // "Account" differs from the raw value "account" only in case, so tab names are matched exactly;
  // 0 for the cache switch is not taken as false, and a count given as text or as 2.5 is not
  // converted.
  const Case cases[] = {
      {"missing recentsCount", [](Json& d) { d.erase("recentsCount"); }},
      {"unknown tab", [](Json& d) { d["selectedTab"] = "Account"; }},
      {"tab of wrong type", [](Json& d) { d["selectedTab"] = 1; }},
      {"fractional count", [](Json& d) { d["recentsCount"] = 2.5; }},
      {"count as text", [](Json& d) { d["recentsCount"] = "20"; }},
      {"count beyond 64 bits", [](Json& d) { d["recentsCount"] = 18446744073709551615ull; }},
      {"null required key", [](Json& d) { d["cloudFallbackForLocalAI"] = nullptr; }},
      {"pick that is no text", [](Json& d) { d["localAIPicks"]["vision"] = 3; }},
      {"cache switch as number", [](Json& d) { d["renderCacheEnabled"] = 0; }},
  };
  for (const auto& c : cases) {
    Json document = fullDocument();
    c.spoil(document);
    store(document);
    // Comparing the whole snapshot with Snapshot::defaults, not one field, catches a load that
    // kept part of the spoiled document.
    EXPECT_EQ(AgentPreferences(defaults).snapshot(), AgentPreferences::Snapshot::defaults) << c.name;
    // Loading leaves the unreadable data in place instead of erasing it or writing the defaults
    // over it.
    EXPECT_TRUE(defaults->dataValue(kKey).has_value()) << c.name;
  }
  // Text that is not JSON at all takes the same fallback.
  defaults->setData(kKey, "not json");
  EXPECT_EQ(AgentPreferences(defaults).snapshot(), AgentPreferences::Snapshot::defaults);
  defaults->set(kKey, fullDocument());  // a JSON value, not data
  EXPECT_EQ(AgentPreferences(defaults).snapshot(), AgentPreferences::Snapshot::defaults);
}

// Unknown keys do not make the document unreadable, so the known fields still load.
TEST_F(PreferencesFixture, ExtraKeysAreIgnored) {
  Json document = fullDocument();
  document["somethingNew"] = {1, 2};
  store(document);
  EXPECT_EQ(AgentPreferences(defaults).snapshot().recentsCount, 7);
}

TEST_F(PreferencesFixture, UpdateWritesAllKeysAndReadsBack) {
  AgentPreferences preferences(defaults);
  preferences.mutate([](AgentPreferences::Snapshot& s) {
    s.recentsCount = 42;
    s.selectedTab = SettingsTab::rendering;
    s.localAIPicks["vision"] = "clip-tool";
  });
  auto stored = quorlin::platform::readJson(*defaults->dataValue(kKey));
  // Seven is the number of keys in fullDocument: mutate writes every field, including those still
  // at their defaults, not only the three it changed.
  EXPECT_EQ(stored.size(), 7u);
  // The tab is stored as its raw text value, not as the enum's number.
  EXPECT_EQ(stored["selectedTab"], "rendering");
  EXPECT_EQ(stored["recentsCount"], 42);
  // A fresh instance reading the file equals the in-memory snapshot, so the write round-trips.
  EXPECT_EQ(AgentPreferences(defaults).snapshot(), preferences.snapshot());
}

TEST_F(PreferencesFixture, EqualUpdateNotifiesNobodyButStillWrites) {
  AgentPreferences preferences(defaults);
  int notified = 0;
  auto subscription = preferences.observe([&] { ++notified; });
  // Updating to a snapshot equal to the current one, the defaults here, skips the observers but
  // still persists, so the key appears although nothing changed.
  preferences.update(AgentPreferences::Snapshot::defaults);
  EXPECT_EQ(notified, 0);
  EXPECT_TRUE(defaults->dataValue(kKey).has_value());

  auto changed = preferences.snapshot();
  changed.renderCacheEnabled = false;
  preferences.update(changed);
  EXPECT_EQ(notified, 1);
}

TEST_F(PreferencesFixture, FailedWriteThrowsAndLeavesTheSettingsAsStored) {
  store(fullDocument());
  AgentPreferences preferences(defaults);
  const auto stored = preferences.snapshot();
  int notified = 0;
  auto subscription = preferences.observe([&] { ++notified; });
  // The lock's path is a folder, which refuses even the superuser: every write fails.
  std::filesystem::remove(folder / "QuorlinAgent.json.lock");
  std::filesystem::create_directory(folder / "QuorlinAgent.json.lock");

  auto changed = stored;
  changed.recentsCount = 50;
  // Both update and mutate surface the failed write as an Error, and the checks below require that
  // the in-memory snapshot, the observers and the file all stay exactly as before.
  EXPECT_THROW(preferences.update(changed), quorlin::platform::Error);
  EXPECT_THROW(preferences.mutate([](AgentPreferences::Snapshot& s) { s.renderCacheEnabled = true; }),
               quorlin::platform::Error);
  EXPECT_EQ(preferences.snapshot(), stored);
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(AgentPreferences(defaults).snapshot(), stored);

  // With the folder gone writes work again, and the same update now applies, notifies once and
  // persists.
  std::filesystem::remove(folder / "QuorlinAgent.json.lock");
  preferences.update(changed);
  EXPECT_EQ(preferences.snapshot(), changed);
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(AgentPreferences(defaults).snapshot(), changed);
}

TEST_F(PreferencesFixture, AssigningSnapshotDoesNotWriteTheStore) {
  store(fullDocument());
  AgentPreferences preferences(defaults);
  auto changed = preferences.snapshot();
  changed.recentsCount = 99;
  // setSnapshot changes only the in-memory state; a fresh read of the file still sees the stored
  // count of 7.
  preferences.setSnapshot(changed);
  EXPECT_EQ(preferences.snapshot().recentsCount, 99);
  EXPECT_EQ(AgentPreferences(defaults).snapshot().recentsCount, 7);
}

TEST(SettingsTabTest, RawValuesInOrder) {
  const char* raws[] = {"account", "mcp", "local_ai", "recents", "apps", "rendering", "labs"};
  // The enum's integer values follow this array's order and each raw value round-trips; the
  // camel-case "localAI" is rejected.
  for (int i = 0; i < 7; ++i) {
    auto tab = settingsTabFromRawValue(raws[i]);
    ASSERT_TRUE(tab.has_value()) << raws[i];
    EXPECT_EQ(static_cast<int>(*tab), i);
    EXPECT_EQ(rawValue(*tab), raws[i]);
  }
  EXPECT_FALSE(settingsTabFromRawValue("localAI").has_value());
}

TEST_F(PreferencesFixture, BridgeReadsSavedPicks) {
  AgentPreferencesAIBridge bridge(defaults);
  // With nothing stored the bridge reports cloud fallback on and no picks, the same as the
  // preference defaults.
  EXPECT_TRUE(bridge.cloudFallbackEnabled());
  EXPECT_FALSE(bridge.preferredProviderID(AITask::parse).has_value());

  Json document = fullDocument();
  // By the expectations below, an empty pick reads as absent, and embed gets no provider even with
  // a stored value.
  document["localAIPicks"] = {{"parse", "p1"}, {"generate", ""}, {"vision", "v1"}, {"embed", "e1"}};
  store(document);
  // The bridge was built before this store call yet sees the new picks, so it reads the stored key
  // on each query.
  EXPECT_EQ(bridge.preferredProviderID(AITask::parse), "p1");
  EXPECT_FALSE(bridge.preferredProviderID(AITask::generate).has_value());
  EXPECT_EQ(bridge.preferredProviderID(AITask::vision), "v1");
  EXPECT_FALSE(bridge.preferredProviderID(AITask::embed).has_value());
  EXPECT_FALSE(bridge.cloudFallbackEnabled());

  // Malformed JSON makes the bridge report cloud fallback as enabled, as the preference defaults
  // do.
  defaults->setData(kKey, "{");
  EXPECT_TRUE(bridge.cloudFallbackEnabled());
}

TEST_F(PreferencesFixture, BridgeSeesSavesButNotUnsavedChanges) {
  AgentPreferences preferences(defaults);
  AgentPreferencesAIBridge bridge(defaults);
  auto changed = preferences.snapshot();
  changed.localAIPicks["generate"] = "g1";
  preferences.setSnapshot(changed);
  // setSnapshot alone does not reach the bridge, which reads only the stored document; "g1"
  // becomes visible after update writes it.
  EXPECT_FALSE(bridge.preferredProviderID(AITask::generate).has_value());
  preferences.update(changed);
  EXPECT_EQ(bridge.preferredProviderID(AITask::generate), "g1");
}

}  // namespace
