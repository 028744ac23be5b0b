/*
 * Tests LoginItem, which writes an autostart desktop entry for one executable path, reports
 * whether that entry is registered, decides whether an executable's location counts as installed
 * or bundled, and quotes a path for the Exec key. Each fixture test starts with an entry path
 * whose parent folders it has not created. Status is judged from the entry's Exec value compared
 * with the item's own executable, not from the file merely existing. So two items with different
 * executables disagree about the same file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "QuorlinAgent/app/LoginItem.h"
#include "QuorlinAgent/platform/Error.h"
#include "support/TemporaryFolder.h"

using namespace quorlin::app;

namespace {

// Reads the whole file byte for byte through stream-buffer iterators, keeping newlines as written.
// The extra parentheses around the first iterator stop the line from parsing as a function
// declaration.
std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct LoginItemTest : ::testing::Test {
  quorlin::testing::TemporaryFolder folder;
  // The fixture creates neither config nor autostart, so registering must make both parent folders
  // itself.
  std::filesystem::path entry = folder / "config" / "autostart" / "QuorlinAgent.desktop";
};

TEST_F(LoginItemTest, FirstLaunchRegistersLaterLaunchesFindItEnabled) {
  LoginItem item(entry, "/opt/quorlin/QuorlinAgent");
  // No file exists yet, so the item reports notRegistered.
  EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
  item.registerItem();
  EXPECT_EQ(item.status(), LoginItem::Status::enabled);
  std::string text = contents(entry);
  // The newline inside the searched text pins Type to the line right after the group header, not
  // anywhere in the file.
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
  // Newlines on both sides keep a longer key or a partial path from matching; the value is the
  // quoted form execValue produces.
  EXPECT_NE(text.find("\nExec=\"/opt/quorlin/QuorlinAgent\"\n"), std::string::npos) << text;
  // The program's one name and its icon, as the session's startup settings list it.
  EXPECT_NE(text.find("\nName=Quorlin\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=com.quorlin.agent\n"), std::string::npos) << text;
  struct stat info {};
  ASSERT_EQ(::stat(entry.c_str(), &info), 0);
  // Masking to permission bits ignores the file-type bits; 0644 means owner read-write, everyone
  // else read only.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

// The user's switch stays theirs: an entry of this executable turned off is still "ours".
TEST_F(LoginItemTest, EntryTurnedOffByTheUserIsLeftAlone) {
  LoginItem item(entry, "/opt/quorlin/QuorlinAgent");
  item.registerItem();
  std::ofstream(entry, std::ios::app) << "Hidden=true\n";
  // Status only asks whether the entry is this executable's, so the appended Hidden line leaves it
  // enabled.
  EXPECT_EQ(item.status(), LoginItem::Status::enabled);
}

TEST_F(LoginItemTest, EntryOfAnotherInstallIsNotOurs) {
  // A temporary item registers the old path into the same entry file.
  LoginItem(entry, "/old/place/QuorlinAgent").registerItem();
  LoginItem moved(entry, "/new/place/QuorlinAgent");
  // The file exists, but its Exec names another executable, so the new item does not count it as
  // its own.
  EXPECT_EQ(moved.status(), LoginItem::Status::notRegistered);
  // Registering again rewrites the shared entry with the new path.
  moved.registerItem();
  EXPECT_EQ(moved.status(), LoginItem::Status::enabled);
}

// A build tree is neither a bundle nor an install: nothing would start it at login.
TEST_F(LoginItemTest, OnlyAnInstalledOrBundledAgentStartsAtLogin) {
  namespace fs = std::filesystem;
  auto write = [](const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  };
  // An installed entry under prefix/share/applications marks prefix as an install, so prefix/bin
  // counts and prefix/libexec does not.
  write(folder / "prefix" / "share" / "applications" / LoginItem::kInstalledEntryName, "[Desktop Entry]\n");
  write(folder / "prefix" / "bin" / "QuorlinAgent", "");
  // A bundle is recognised by the identifier in its Info.plist; Other.app carries a different one
  // and is rejected.
  write(folder / "Q.app" / "Contents" / "Info.plist",
        "<plist><dict><key>CFBundleIdentifier</key><string>com.quorlin.agent</string></dict></plist>");
  write(folder / "Other.app" / "Contents" / "Info.plist",
        "<plist><dict><key>CFBundleIdentifier</key><string>com.quorlin.lumtara</string></dict></plist>");
  // A CMakeCache.txt marks this folder as a build tree.
  write(folder / "build" / "CMakeCache.txt", "");
  // A bin folder with no installed entry beside it is not an install.
  write(folder / "plain" / "bin" / "QuorlinAgent", "");
  struct Case {
    fs::path executable;
    bool startsAtLogin;
  } cases[] = {
      {folder / "prefix" / "bin" / "QuorlinAgent", true},
      {folder / "Q.app" / "Contents" / "MacOS" / "QuorlinAgent", true},
      {folder / "build" / "QuorlinAgent", false},
      {folder / "plain" / "bin" / "QuorlinAgent", false},
      {folder / "Other.app" / "Contents" / "MacOS" / "QuorlinAgent", false},
      {folder / "prefix" / "libexec" / "QuorlinAgent", false},
  };
  // Streaming the path names the failing case in the report.
  for (const auto& c : cases) EXPECT_EQ(LoginItem::isInstalledOrBundled(c.executable), c.startsAtLogin) << c.executable;
}

TEST(LoginItemExecTest, PathsAreQuotedAndEscaped) {
  // Spaces need no escaping once the whole path is wrapped in double quotes.
  EXPECT_EQ(LoginItem::execValue("/a b/Quorlin Agent"), R"("/a b/Quorlin Agent")");
  // Each of $, backtick and double quote gains a backslash, and that backslash is then doubled
  // again. So $HOME becomes \\$HOME, while % becomes %%.
  EXPECT_EQ(LoginItem::execValue(R"(/x/$HOME/`id`/"q"/100%)"), R"("/x/\\$HOME/\\`id\\`/\\"q\\"/100%%")");
  // A single backslash is doubled twice, ending as four.
  EXPECT_EQ(LoginItem::execValue(R"(/back\slash)"), R"("/back\\\\slash")");
  // A newline cannot be written into the entry's single line, and an empty path names nothing;
  // both raise Error.
  EXPECT_THROW(LoginItem::execValue("/bad\nline"), quorlin::platform::Error);
  EXPECT_THROW(LoginItem::execValue(""), quorlin::platform::Error);
}

TEST_F(LoginItemTest, UnwritableFolderFails) {
  std::filesystem::create_directories(folder / "config");
  // A regular file sits where the autostart folder must go, so creating the folders fails;
  // registerItem throws and no entry is left behind.
  std::ofstream(folder / "config" / "autostart") << "a file where the folder should be";
  LoginItem item(entry, "/opt/quorlin/QuorlinAgent");
  EXPECT_THROW(item.registerItem(), quorlin::platform::Error);
  EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
}

}  // namespace
