#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "QuorlinAgent/platform/Paths.h"
#include "support/EnvironmentScope.h"
#include "support/TemporaryFolder.h"

namespace quorlin::platform {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(PrivateTemporaryFolderTest, IsAFolderOfThisUserUnderTMPDIR) {
  testing::TemporaryFolder root;
  testing::EnvironmentScope environment;
  environment.set("TMPDIR", root.path().string());
  fs::path expected = root / ("quorlin-" + std::to_string(::geteuid()));

  EXPECT_EQ(Paths::privateTemporaryFolder(), expected);
  EXPECT_EQ(modeOf(expected), 0700u);

  // A folder others may enter is closed again.
  ::chmod(expected.c_str(), 0777);
  EXPECT_EQ(Paths::privateTemporaryFolder(), expected);
  EXPECT_EQ(modeOf(expected), 0700u);

  // A link planted in its place is no private folder.
  fs::remove(expected);
  fs::create_directory(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", expected);
  EXPECT_EQ(Paths::privateTemporaryFolder(), std::nullopt);

  // A relative TMPDIR is ignored in favour of /tmp.
  environment.set("TMPDIR", "relative/tmp");
  EXPECT_EQ(Paths::privateTemporaryFolder(), fs::path("/tmp") / ("quorlin-" + std::to_string(::geteuid())));
}

}  // namespace
}  // namespace quorlin::platform
