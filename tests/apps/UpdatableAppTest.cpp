/*
 * Tests the per-app lookup functions of UpdatableApp, the feed and revert download address
 * builders, and version parsing and comparison.
 */
#include "QuorlinAgent/apps/UpdatableApp.h"

#include <gtest/gtest.h>

namespace quorlin::apps {
namespace {

// Rows follow the order of `kAllUpdatableApps`, and each raw value must map back to its app.
TEST(UpdatableApp, TableOfValuesInAllCasesOrder) {
  struct Row {
    UpdatableApp app;
    const char *raw, *display, *appcast, *stem, *bundle, *identifier;
  };
  const Row rows[] = {
      {UpdatableApp::agent, "agent", "Quorlin", "agent.xml", "QuorlinAgent", "QuorlinAgent.app", "com.quorlin.agent"},
      {UpdatableApp::lumtara, "lumtara", "Lumtara", "lumtara.xml", "Lumtara", "Lumtara-devid.app",
       "com.quorlin.lumtara"},
      {UpdatableApp::gravellion, "gravellion", "Gravellion", "gravellion.xml", "Gravellion", "Gravellion-devid.app",
       "com.quorlin.gravellion"},
  };
  for (int i = 0; i < 3; ++i) {
    const auto& row = rows[i];
    EXPECT_EQ(kAllUpdatableApps[i], row.app);
    EXPECT_EQ(rawValue(row.app), row.raw);
    EXPECT_EQ(displayName(row.app), row.display);
    EXPECT_EQ(appcastFile(row.app), row.appcast);
    EXPECT_EQ(downloadFileStem(row.app), row.stem);
    EXPECT_EQ(defaultBundleFileName(row.app), row.bundle);
    EXPECT_EQ(bundleIdentifier(row.app), row.identifier);
    EXPECT_EQ(updatableAppFromRawValue(row.raw), row.app);
  }
  // Lookup is case-sensitive, and an empty string matches no app.
  EXPECT_FALSE(updatableAppFromRawValue("Agent"));
  EXPECT_FALSE(updatableAppFromRawValue(""));
}

// A revert address is `downloads/<stem>-<version>.dmg` under the base. Spaces, '%' and non-ASCII
// bytes are percent-encoded, while '/' is kept. A version that is empty, or that has a "." or ".."
// segment, gets no address. "1/.." passes because its last segment becomes "...dmg" once the
// suffix is added.
TEST(UpdatableApp, FeedAndRevertAddressesOnTheChecklistSite) {
  const std::string base = "http://127.0.0.1:9/";
  EXPECT_EQ(appcastURL(base, UpdatableApp::agent), "http://127.0.0.1:9/appcast/agent.xml");
  struct Case {
    const char* version;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"2.4.1", "http://127.0.0.1:9/downloads/Gravellion-2.4.1.dmg"},
      {"2.4 beta", "http://127.0.0.1:9/downloads/Gravellion-2.4%20beta.dmg"},
      {"a/b", "http://127.0.0.1:9/downloads/Gravellion-a/b.dmg"},
      {"1%2", "http://127.0.0.1:9/downloads/Gravellion-1%252.dmg"},
      {"é", "http://127.0.0.1:9/downloads/Gravellion-%C3%A9.dmg"},
      // Segments that would leave /downloads/ on the server: no address.
      {"/../../secret", std::nullopt},
      {"x/../../y", std::nullopt},
      {"x/./y", std::nullopt},
      {"1/..", "http://127.0.0.1:9/downloads/Gravellion-1/...dmg"},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(revertDownloadURL(base, UpdatableApp::gravellion, c.version), c.url) << c.version;
}

// Missing components count as zero, and numbers compare by value, so 1.9 < 1.10. Spaces and tabs
// are trimmed, empty pieces are skipped, and a piece uses only its leading ASCII digits. A piece
// starting with anything else, and a number too large for the parse, counts as 0.
TEST(UpdatableApp, CompareVersions) {
  struct Case {
    const char *a, *b;
    int result;
  };
  const Case cases[] = {
      {"1.2", "1.2.0", 0},   {"1.9", "1.10", -1},
      {"2.0", "1.99.99", 1}, {" 1.2", "1.2", 0},
      {"1.2\t", "1.2", 0},   {"1.0-beta", "1.0", 0},
      {"", "0.0", 0},        {"1..2", "1.2", 0},
      {".1.", "1", 0},       {"2b3", "2", 0},
      {"beta", "0", 0},      {"-1", "0", 0},
      {"1.٣", "1.0", 0},     {"99999999999999999999", "0", 0},
      {"1.10", "1.9", 1},    {"\n1", "1", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.result) << c.a << " vs " << c.b;
  // A line break is not trimmed, so it makes the piece start with a non-number.
  EXPECT_EQ(versionComponents("\n1"), std::vector<std::int64_t>{0});
  EXPECT_TRUE(versionComponents("  ").empty());
}

}  // namespace
}  // namespace quorlin::apps
