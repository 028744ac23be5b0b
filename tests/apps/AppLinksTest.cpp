/*
 * Checks how AppLinks finds, opens and registers the handler of each product's URL scheme, using
 * desktop entries and mimeapps.list files kept in a temporary home. The fixture points the system
 * data and config directories into that home, so a test sees only the entries and lists it wrote
 * itself. Each test writes files with writeFile, then asks installedAppURL, isInstalled or open,
 * or calls registerBundle and reads back what it wrote. A separate table checks execProgram, which
 * takes the program out of an Exec line.
 */
#include "QuorlinAgent/apps/AppLinks.h"

#include <gtest/gtest.h>

#include "BundleFixture.h"
#include "support/TemporaryHome.h"

namespace quorlin::apps {
namespace {

using testing::readFile;
using testing::writeFile;

class AppLinksTest : public ::testing::Test {
 protected:
  AppLinksTest() {
    // Nothing of the machine's own desktop entries or lists takes part.
    home.setEnvironment("XDG_DATA_DIRS", (home / "system-data").string());
    home.setEnvironment("XDG_CONFIG_DIRS", (home / "system-config").string());
    home.setEnvironment("XDG_CURRENT_DESKTOP", std::nullopt);
  }
  std::filesystem::path applications() const { return home.dataHome() / "applications"; }
  quorlin::testing::TemporaryHome home;
};

TEST_F(AppLinksTest, RegisteredProductIsFoundAndOpenedThroughTheOpener) {
  auto bundle = home / "Apps" / "Lumtara-devid.app";
  writeFile(applications() / "lumtara.desktop",
            "[Desktop Entry]\nType=Application\nExec=/nowhere %u\nX-Quorlin-Bundle=" + bundle.string() + "\n");
  writeFile(home.configHome() / "mimeapps.list", "[Default Applications]\nx-scheme-handler/lumtara=lumtara.desktop\n");

  // The bundle comes from the entry's X-Quorlin-Bundle key, because the Exec program /nowhere lies
  // in no bundle.
  EXPECT_EQ(AppLinks::installedAppURL(UpdatableApp::lumtara), bundle);
  EXPECT_TRUE(AppLinks::isInstalled(UpdatableApp::lumtara));
  EXPECT_FALSE(AppLinks::isInstalled(UpdatableApp::gravellion));
  EXPECT_FALSE(AppLinks::isInstalled(UpdatableApp::agent));

  std::vector<std::string> opened;
  AppLinks::Opener opener = [&](const std::string& url) { opened.push_back(url); };
  AppLinks::open(UpdatableApp::lumtara, opener);
  AppLinks::open(UpdatableApp::gravellion, opener);
  // Only the installed product is opened, as its scheme with the home path. open on gravellion,
  // which has no handler, never calls the opener.
  EXPECT_EQ(opened, std::vector<std::string>{"lumtara://home"});
}

TEST_F(AppLinksTest, BundleIsTheNearestAppFolderAboveTheExecProgram) {
  auto bundle = home / "Apps" / "Gravellion-devid.app";
  // The program path holds a space, so Exec quotes it. The bundle is found by walking up from
  // Contents/MacOS/Grav ellion to the nearest folder ending in .app.
  writeFile(applications() / "g.desktop", "[Desktop Entry]\nExec=\"" +
                                              (bundle / "Contents" / "MacOS" / "Grav ellion").string() +
                                              "\" %u\nMimeType=x-scheme-handler/gravellion;\n");
  // No list names it: an entry that declares the type still handles it.
  EXPECT_EQ(AppLinks::installedAppURL(UpdatableApp::gravellion), bundle);
  // An entry whose program lies in no bundle names none.
  writeFile(home.configHome() / "mimeapps.list", "[Default Applications]\nx-scheme-handler/gravellion=plain.desktop\n");
  writeFile(applications() / "plain.desktop", "[Desktop Entry]\nExec=/usr/bin/true %u\n");
  // Now that a list names plain.desktop, that entry wins over g.desktop. /usr/bin/true has no .app
  // folder above it, so the answer is empty and g.desktop is not used in its place.
  EXPECT_FALSE(AppLinks::installedAppURL(UpdatableApp::gravellion));
}

TEST_F(AppLinksTest, DefaultsFollowTheListOrderAndSkipMissingOrHiddenEntries) {
  writeFile(applications() / "hidden.desktop", "[Desktop Entry]\nHidden=true\nX-Quorlin-Bundle=/h.app\n");
  writeFile(applications() / "second.desktop", "[Desktop Entry]\nX-Quorlin-Bundle=/second.app\n");
  writeFile(home.configHome() / "mimeapps.list",
            "[Default Applications]\nx-scheme-handler/lumtara=missing.desktop;hidden.desktop;second.desktop;\n");
  writeFile(home / "system-config" / "mimeapps.list",
            "[Default Applications]\nx-scheme-handler/lumtara=other.desktop\n");
  writeFile(applications() / "other.desktop", "[Desktop Entry]\nX-Quorlin-Bundle=/other.app\n");
  // missing.desktop has no file and hidden.desktop is Hidden, so second.desktop is used. The user
  // list is read before the one in system-config.
  EXPECT_EQ(AppLinks::installedAppURL(UpdatableApp::lumtara), std::filesystem::path("/second.app"));
  // Read afresh on each call.
  writeFile(home.configHome() / "mimeapps.list", "[Added Associations]\n");
  // The user list now has no line for the scheme, so the lookup falls through to the system-config
  // list.
  EXPECT_EQ(AppLinks::installedAppURL(UpdatableApp::lumtara), std::filesystem::path("/other.app"));
}

TEST_F(AppLinksTest, RegisteringMakesTheBundleDefaultAndKeepsOtherLines) {
  const std::string before =
      "# mine\n[Default Applications]\ntext/html=browser.desktop\nx-scheme-handler/lumtara=old.desktop\n"
      "\n[Added Associations]\nimage/png=viewer.desktop;\n";
  writeFile(home.configHome() / "mimeapps.list", before);
  auto bundle = home / "Applications" / "Lumtara-devid.app";
  ASSERT_TRUE(AppLinks::registerBundle(UpdatableApp::lumtara, bundle, bundle / "Contents" / "MacOS" / "Lumtara"));

  EXPECT_EQ(AppLinks::installedAppURL(UpdatableApp::lumtara), bundle);
  // Only the scheme's line changes, to the new entry's name with a trailing semicolon. The
  // comment, the text/html line, the blank line and the other section are kept byte for byte.
  EXPECT_EQ(
      readFile(home.configHome() / "mimeapps.list"),
      "# mine\n[Default Applications]\ntext/html=browser.desktop\n"
      "x-scheme-handler/lumtara=com.quorlin.lumtara.desktop;\n\n[Added Associations]\nimage/png=viewer.desktop;\n");
  auto entry = readFile(applications() / "com.quorlin.lumtara.desktop");
  // The entry records the bundle in the same key that lookups read, which is why installedAppURL
  // above returns it.
  EXPECT_NE(entry.find("X-Quorlin-Bundle=" + bundle.string() + "\n"), std::string::npos);

  // Without a list, one is started.
  std::filesystem::remove(home.configHome() / "mimeapps.list");
  ASSERT_TRUE(AppLinks::registerBundle(UpdatableApp::gravellion, home / "G.app", home / "G.app/Contents/MacOS/G"));
  EXPECT_EQ(readFile(home.configHome() / "mimeapps.list"),
            "[Default Applications]\nx-scheme-handler/gravellion=com.quorlin.gravellion.desktop;\n");
}

TEST(AppLinksExec, FirstArgumentUnquoted) {
  struct Case {
    const char* exec;
    std::optional<std::string> program;
  };
  // A bare path ends at the first space. Quotes allow spaces, and a backslash escapes a quote.
  // Leading spaces are skipped. An unterminated quote or an empty line gives no program.
  const Case cases[] = {{"/a/b %u", "/a/b"}, {"\"/a b/c\" %u", "/a b/c"},      {"\"/a\\\"b\" x", "/a\"b"},
                        {"  prog", "prog"},  {"\"unterminated", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(AppLinks::execProgram(c.exec), c.program) << c.exec;
}

}  // namespace
}  // namespace quorlin::apps
