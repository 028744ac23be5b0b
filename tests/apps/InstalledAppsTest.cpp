/*
 * Checks InstalledAppInfo::read, which reads a bundle's Contents/Info.plist into a build, a short
 * version and a distribution. Also checks installedApps and bundleAbove, which locate the agent's
 * and the products' bundles. Test bundles are written under a temporary folder, either as raw
 * plist text through plistWith or as keys through writeBundle. read gives no value for a plist it
 * cannot use, so the tests compare presence first and values second.
 */
#include "QuorlinAgent/apps/InstalledApps.h"

#include <gtest/gtest.h>

#include "BundleFixture.h"
#include "QuorlinAgent/apps/PropertyList.h"
#include "support/TemporaryFolder.h"

namespace quorlin::apps {
namespace {

using testing::writeBundle;
using testing::writeInfoPlistText;

std::string plistWith(const std::string& dictionaryBody) {
  return "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>" + dictionaryBody + "</dict></plist>";
}

TEST(InstalledAppInfo, ReadsBuildAndShortVersionByTheRules) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::int64_t> build;
    // Defaults to 1.2, the value that `version` adds. Only the untrimmed case overrides it.
    std::optional<std::string> shortVersion = "1.2";
  };
  const std::string version = "<key>CFBundleShortVersionString</key><string>1.2</string>";
  // CFBundleVersion must be a string element holding an optional sign then digits, with nothing
  // around them. An integer element, a dotted or spaced build, or a missing short version gives no
  // info. The short version is kept exactly as written.
  const Case cases[] = {
      {"plain", "<key>CFBundleVersion</key><string>42</string>" + version, 42},
      {"negative", "<key>CFBundleVersion</key><string>-7</string>" + version, -7},
      {"plus", "<key>CFBundleVersion</key><string>+7</string>" + version, 7},
      {"leading space", "<key>CFBundleVersion</key><string> 42</string>" + version, std::nullopt},
      {"letter", "<key>CFBundleVersion</key><string>42a</string>" + version, std::nullopt},
      {"dotted", "<key>CFBundleVersion</key><string>1.2.3</string>" + version, std::nullopt},
      {"empty", "<key>CFBundleVersion</key><string></string>" + version, std::nullopt},
      {"integer", "<key>CFBundleVersion</key><integer>42</integer>" + version, std::nullopt},
      {"no short version", "<key>CFBundleVersion</key><string>42</string>", std::nullopt},
      {"short version untrimmed",
       "<key>CFBundleVersion</key><string>5</string><key>CFBundleShortVersionString</key><string> 2.0 </string>", 5,
       " 2.0 "},
  };
  quorlin::testing::TemporaryFolder folder;
  for (const auto& c : cases) {
    auto bundle = folder / (std::string(c.name) + ".app");
    writeInfoPlistText(bundle, plistWith(c.body));
    auto info = InstalledAppInfo::read(UpdatableApp::lumtara, bundle);
    ASSERT_EQ(info.has_value(), c.build.has_value()) << c.name;
    if (!info) continue;
    EXPECT_EQ(info->build, *c.build) << c.name;
    EXPECT_EQ(info->shortVersion, *c.shortVersion) << c.name;
    EXPECT_EQ(info->distribution, AppDistribution::direct);
  }
}

TEST(InstalledAppInfo, UnreadableOrOtherFormsAreNotInstalled) {
  quorlin::testing::TemporaryFolder folder;
  // Each body is a plist that read can't use: another format, a root that isn't a dictionary, a
  // cut-off document, or one that declares an entity.
  const std::string bodies[] = {
      "bplist00\x01\x02",                                           // the binary form
      "{ CFBundleVersion = 42; CFBundleShortVersionString = 1; }",  // the old text form
      "<plist><array><string>42</string></array></plist>",          // not a dictionary
      "<plist><dict><key>CFBundleVersion</key><string>42",          // cut short
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): the one document goes on over two lines
      "<!DOCTYPE plist [<!ENTITY x \"42\">]><plist><dict><key>CFBundleVersion</key><string>&x;</string>"
      "<key>CFBundleShortVersionString</key><string>1</string></dict></plist>",
  };
  int i = 0;
  for (const auto& body : bodies) {
    auto bundle = folder / ("b" + std::to_string(i++) + ".app");
    writeInfoPlistText(bundle, body);
    EXPECT_FALSE(InstalledAppInfo::read(UpdatableApp::lumtara, bundle)) << body;
  }
  // A missing bundle folder or no path at all also gives no info, without throwing.
  EXPECT_FALSE(InstalledAppInfo::read(UpdatableApp::lumtara, folder / "missing.app"));
  EXPECT_FALSE(InstalledAppInfo::read(UpdatableApp::lumtara, std::nullopt));
}

TEST(InstalledAppInfo, ReceiptMeansStoreCopy) {
  quorlin::testing::TemporaryFolder folder;
  auto bundle = folder / "Lumtara.app";
  writeBundle(bundle, testing::bundleKeys("com.quorlin.lumtara", "3", "1.0"));
  // Distribution is direct until a receipt file exists under Contents/_MASReceipt. Even an empty
  // file makes it store.
  EXPECT_EQ(InstalledAppInfo::read(UpdatableApp::lumtara, bundle)->distribution, AppDistribution::direct);
  testing::writeFile(bundle / "Contents" / "_MASReceipt" / "receipt", "");
  EXPECT_EQ(InstalledAppInfo::read(UpdatableApp::lumtara, bundle)->distribution, AppDistribution::store);
}

TEST(InstalledApps, ListsPresentAppsInAllCasesOrder) {
  quorlin::testing::TemporaryFolder folder;
  writeBundle(folder / "A.app", testing::bundleKeys("com.quorlin.agent", "10", "1.0"));
  writeBundle(folder / "L.app", testing::bundleKeys("com.quorlin.lumtara", "20", "2.0"));
  writeBundle(folder / "G.app", testing::bundleKeys("com.quorlin.gravellion", "30", "3.0"));
  // The first locator finds the agent's bundle and the second finds each product's bundle.
  BundleLocator all{
      [&] { return std::optional(folder / "A.app"); },
      [&](UpdatableApp app) { return std::optional(folder / (app == UpdatableApp::lumtara ? "L.app" : "G.app")); }};
  auto list = installedApps(all);
  ASSERT_EQ(list.size(), 3u);
  // The agent comes first, then lumtara, then gravellion, whatever order the bundles were written
  // in.
  EXPECT_EQ(list[0], (InstalledAppInfo{UpdatableApp::agent, 10, "1.0", AppDistribution::direct}));
  EXPECT_EQ(list[1].app, UpdatableApp::lumtara);
  EXPECT_EQ(list[2].app, UpdatableApp::gravellion);

  // When the agent locator finds nothing, only the two products are listed, with lumtara still
  // first.
  BundleLocator noAgent{[] { return std::optional<std::filesystem::path>(); }, all.product};
  auto withoutAgent = installedApps(noAgent);
  ASSERT_EQ(withoutAgent.size(), 2u);
  EXPECT_EQ(withoutAgent[0].app, UpdatableApp::lumtara);
}

TEST(InstalledApps, AgentBundleIsTheNearestAgentBundleAboveTheExecutable) {
  quorlin::testing::TemporaryFolder folder;
  auto bundle = folder / "Q.app";
  writeBundle(bundle, testing::bundleKeys("com.quorlin.agent", "1", "1"), "QuorlinAgent");
  // Walking up from Contents/MacOS/QuorlinAgent reaches Q.app, whose identifier is the agent's.
  EXPECT_EQ(bundleAbove(bundle / "Contents" / "MacOS" / "QuorlinAgent"), bundle);
  writeBundle(folder / "Other.app", testing::bundleKeys("com.example.other", "1", "1"), "x");
  // Other.app is a bundle but not the agent's, and build/ has no bundle above it, so neither gives
  // a path.
  EXPECT_FALSE(bundleAbove(folder / "Other.app" / "Contents" / "MacOS" / "x"));
  EXPECT_FALSE(bundleAbove(folder / "build" / "QuorlinAgent"));
}

}  // namespace
}  // namespace quorlin::apps
