/*
 * Tests FileChanges, which gives a number, a stamp, for a file path in a folder it can watch. The
 * stamp moves on each change to that file: creating, writing, changing its mode, renaming over it,
 * renaming it away or back, or removing it. Changes to other files leave it alone. Stamps that
 * have moved never repeat, even after the folder is removed and made again, and a change finished
 * by another process shows at the next call. Relative, root, empty, slash-ended, dot and dot-dot
 * paths get no stamp, and neither do files whose folder is missing.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "QuorlinAgent/platform/FileChanges.h"
#include "support/TemporaryFolder.h"

namespace quorlin::platform {
namespace {

namespace fs = std::filesystem;

// Truncates, so an existing file is written in place rather than replaced.
void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

TEST(FileChanges, EveryKindOfChangeToTheFileMovesItsStampAndNothingElseDoes) {
  quorlin::testing::TemporaryFolder folder;
  auto file = folder / "item";
  auto other = folder / "other";
  struct Case {
    const char* name;
    std::function<void()> change;
    bool moves;
  };
  // The cases run in order, and each one relies on the state the one before left behind. "created"
  // makes the file that the later cases write, rename and finally remove.
  const Case cases[] = {
      {"nothing", [] {}, false},
      {"another file written", [&] { writeText(other, "x"); }, false},
      {"another file removed", [&] { fs::remove(other); }, false},
      {"created", [&] { writeText(file, "one"); }, true},
      {"written in place", [&] { writeText(file, "two"); }, true},
      {"mode changed", [&] { ::chmod(file.c_str(), 0600); }, true},
      {"renamed over",
       [&] {
         writeText(other, "three");
         fs::rename(other, file);
       },
       true},
      {"renamed away", [&] { fs::rename(file, folder / "moved"); }, true},
      {"renamed back", [&] { fs::rename(folder / "moved", file); }, true},
      {"removed", [&] { fs::remove(file); }, true},
  };
  FileChanges changes;
  // Holds every stamp seen before a change, so a stamp that moves can be checked against all
  // earlier ones.
  std::set<std::uint64_t> seen;
  for (const auto& c : cases) {
    // Asking before a change gives the baseline. The first question answers even though the file
    // does not exist yet, because its folder does.
    auto before = changes.stamp(file.string());
    ASSERT_TRUE(before) << c.name;
    seen.insert(*before);
    c.change();
    auto after = changes.stamp(file.string());
    ASSERT_TRUE(after) << c.name;
    EXPECT_EQ(*after != *before, c.moves) << c.name;
    // Asking again without a change keeps the stamp.
    EXPECT_EQ(changes.stamp(file.string()), after) << c.name;
    if (c.moves) {
      // A moved stamp that matched an earlier one would let a changed file pass for an older
      // state.
      EXPECT_FALSE(seen.contains(*after)) << c.name << ": a stamp came back";
    }
  }
}

TEST(FileChanges, AFolderThatIsGoneAnswersNothingAndItsReturnNeverBringsAnOldStamp) {
  quorlin::testing::TemporaryFolder root;
  auto folder = root / "secrets";
  auto file = folder / "item";
  FileChanges changes;
  // The folder has not been made yet, so there is nothing to watch.
  EXPECT_FALSE(changes.stamp(file.string())) << "a missing folder cannot be watched";
  for (const char* unwatchable : {"relative", "/", "", "/tmp/", "/tmp/.", "/tmp/.."})
    EXPECT_FALSE(changes.stamp(unwatchable)) << unwatchable;
  fs::create_directory(folder);
  auto first = changes.stamp(file.string());
  ASSERT_TRUE(first);
  writeText(file, "one");
  auto written = changes.stamp(file.string());
  ASSERT_TRUE(written);
  // Once the whole folder is removed, the file gets no stamp until the folder returns.
  fs::remove_all(folder);
  EXPECT_FALSE(changes.stamp(file.string()));
  fs::create_directory(folder);
  auto back = changes.stamp(file.string());
  ASSERT_TRUE(back);
  // The stamp after the folder returns is above any stamp handed out before. Because of that,
  // state tied to an older stamp cannot look current.
  EXPECT_GT(*back, *written);
  EXPECT_NE(*back, *first);
}

TEST(FileChanges, AChangeAnotherProcessHasFinishedIsSeenByTheNextQuestion) {
  quorlin::testing::TemporaryFolder folder;
  auto file = folder / "item";
  FileChanges changes;
  auto before = changes.stamp(file.string());
  ASSERT_TRUE(before);
  pid_t child = ::fork();
  // In the child, the shell writes a sibling ".new" file and moves it over the watched file. If
  // exec fails, the child exits with 127.
  if (child == 0) {
    std::string command =
        "printf x > '" + file.string() + ".new' && mv '" + file.string() + ".new' '" + file.string() + "'";
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // No waiting is needed: right after waitpid, the stamp already differs.
  EXPECT_NE(changes.stamp(file.string()), before);
}

}  // namespace
}  // namespace quorlin::platform
