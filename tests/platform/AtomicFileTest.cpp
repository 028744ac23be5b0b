#include "QuorlinAgent/platform/AtomicFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/TemporaryFolder.h"

namespace quorlin::platform {
namespace {

using quorlin::testing::TemporaryFolder;
using Step = FileReplaceFailure::Step;

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int tempFilesIn(const std::filesystem::path& folder) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().find(".tmp-") != std::string::npos) ++count;
  return count;
}

// Restores the process's umask when the test ends.
struct ScopedUmask {
  explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old); }
  mode_t old;
};

TEST(AtomicFileTest, ReplacesTheContentWithExactlyTheModeAskedFor) {
  struct Case {
    mode_t umask;
    mode_t mode;
  } cases[] = {{022, 0600}, {077, 0644}, {0, 0600}};
  for (const auto& c : cases) {
    ScopedUmask mask(c.umask);
    TemporaryFolder folder;
    auto path = folder.path() / "file";
    std::ofstream(path) << "old content that is longer";
    ::chmod(path.c_str(), 0666);

    EXPECT_EQ(writeFileAtomically(path, std::string("new\0bytes", 9), c.mode), std::nullopt);
    EXPECT_EQ(fileText(path), std::string("new\0bytes", 9));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.mode) << std::oct << c.umask;
    EXPECT_EQ(tempFilesIn(folder.path()), 0);
  }
}

TEST(AtomicFileTest, ALinkInThePlaceOfTheFileIsReplacedNotFollowed) {
  TemporaryFolder folder;
  auto target = folder.path() / "elsewhere";
  std::ofstream(target) << "untouched";
  auto path = folder.path() / "file";
  std::filesystem::create_symlink(target, path);

  EXPECT_EQ(writeFileAtomically(path, "new", 0600), std::nullopt);
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(fileText(path), "new");
  EXPECT_EQ(fileText(target), "untouched");
}

TEST(AtomicFileTest, AFailureNamesItsStepAndLeavesTheOldFileAndNoTempFile) {
  TemporaryFolder folder;

  auto missing = writeFileAtomically(folder.path() / "no-such-folder" / "file", "x", 0600);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->step, Step::create);
  EXPECT_EQ(missing->errnoValue, ENOENT);

  // A folder that is not empty cannot be renamed over, even by root.
  auto occupied = folder.path() / "occupied";
  std::filesystem::create_directories(occupied / "inside");
  auto blocked = writeFileAtomically(occupied, "x", 0600);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->step, Step::rename);
  EXPECT_NE(blocked->errnoValue, 0);
  EXPECT_FALSE(std::filesystem::exists(blocked->tempPath));
  EXPECT_TRUE(std::filesystem::is_directory(occupied / "inside"));
  EXPECT_EQ(tempFilesIn(folder.path()), 0);
}

}  // namespace
}  // namespace quorlin::platform
