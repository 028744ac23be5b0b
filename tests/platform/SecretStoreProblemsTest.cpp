/*
 * Checks how file secret store problems are reported when the store is wired as the agent builds
 * it. One SecretStoreProblems object is shared by the FileSecretStore and the ReportingSecretStore
 * around it. Its callback logs each problem line, and current() keeps the problems still open. The
 * cases are folders others may enter, which are closed to 0700 and reported once; a secret file
 * others may read, which is refused every time, logged once, left unchanged and cleared by a new
 * write; and a save that fails because the root is a file.
 */
#include "QuorlinAgent/platform/SecretStoreProblems.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <mutex>

#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/ReportingSecretStore.h"
#include "QuorlinAgent/platform/SecretStore.h"
#include "support/TemporaryFolder.h"

namespace quorlin::platform {
namespace {

using quorlin::testing::TemporaryFolder;

// Keeps the permission bits together with the setuid, setgid and sticky bits. lstat reports a
// link's own mode without following it, and a missing path gives 0.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// The store as the agent builds it: refusals and closed folders told to `lines` and kept.
struct ReportedStore {
  // Members are built in declaration order, so mutex and lines exist before the callback that uses
  // them. The file store and the wrapper then share the same problems object.
  explicit ReportedStore(const std::filesystem::path& root)
      : problems(std::make_shared<SecretStoreProblems>([this](const std::string& line) {
          // The store may report from any thread that uses it, so appends to lines are locked.
          std::lock_guard lock(mutex);
          lines.push_back(line);
        })),
        file(std::make_shared<FileSecretStore>(root, nullptr, problems)),
        store(file, problems) {}

  // Returns a copy taken under the lock, so the caller can compare it while logging goes on.
  std::vector<std::string> logged() {
    std::lock_guard lock(mutex);
    return lines;
  }

  std::mutex mutex;
  std::vector<std::string> lines;
  std::shared_ptr<SecretStoreProblems> problems;
  std::shared_ptr<FileSecretStore> file;
  ReportingSecretStore store;
};

TEST(SecretStoreProblemsTest, AFolderOthersMayEnterIsClosedOnReadAsOnWriteAndToldOnce) {
  struct Case {
    const char* name;
    std::function<void(SecretStore&)> use;
  } cases[] = {
      {"read", [](SecretStore& store) { EXPECT_EQ(store.read("com.quorlin.agent.mcp", "bearer-token"), "secret"); }},
      {"write", [](SecretStore& store) { store.write("com.quorlin.agent.mcp", "bearer-token", "secret"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder folder;
    auto root = folder / "secrets";
    auto service = root / "com.quorlin.agent.mcp";
    std::filesystem::create_directories(service);
    std::ofstream(service / "bearer-token") << "secret";
    ::chmod((service / "bearer-token").c_str(), 0600);
    ::chmod(root.c_str(), 0777);
    ::chmod(service.c_str(), 0755);
    ReportedStore reported(root);

    // Using the store twice shows each problem is told once: the second use finds both folders
    // already at 0700 and logs nothing new.
    c.use(reported.store);
    c.use(reported.store);
    EXPECT_EQ(modeOf(root), 0700u);
    EXPECT_EQ(modeOf(service), 0700u);
    EXPECT_EQ(reported.logged(), (std::vector<std::string>{
                                     "secret store: the secrets folder " + root.string() +
                                         " was open to other users (mode 0777); it is closed to them now (0700)",
                                     "secret store: the secrets folder " + service.string() +
                                         " was open to other users (mode 0755); it is closed to them now (0700)",
                                 }));
    // current() still lists both problems after they were logged, so they stay visible to the
    // user.
    EXPECT_EQ(reported.problems->current().size(), 2u);
  }
}

TEST(SecretStoreProblemsTest, ARefusedSecretIsToldOnceShownAndDroppedOnceItWorks) {
  TemporaryFolder folder;
  auto root = folder / "secrets";
  ReportedStore reported(root);
  // The first write creates the root, the service folder and the file itself.
  reported.store.write("com.quorlin.agent.mcp", "bearer-token", "old");
  auto file = root / "com.quorlin.agent.mcp" / "bearer-token";
  ::chmod(file.c_str(), 0644);

  // Every HTTP request reads the secret: the refusal repeats, the log line does not.
  for (int request = 0; request < 3; ++request)
    EXPECT_THROW(reported.store.read("com.quorlin.agent.mcp", "bearer-token"), Error);
  // Each logged line is this message with a "secret store: " prefix, while current() holds the
  // message bare.
  const std::string line =
      "cannot read com.quorlin.agent.mcp/bearer-token: the secret com.quorlin.agent.mcp/bearer-token (" +
      file.string() +
      ") is open to other users (mode 0644), so it is not used; a secret others could read counts "
      "as known: store a new one";
  EXPECT_EQ(reported.logged(), std::vector<std::string>{"secret store: " + line});
  EXPECT_EQ(reported.problems->current(), std::vector<std::string>{line});
  EXPECT_EQ(modeOf(file), 0644u) << "a secret file is refused, never opened up or closed behind the user's back";

  // A fresh write replaces the refused file, so the read works again and the problem drops out of
  // current().
  reported.store.write("com.quorlin.agent.mcp", "bearer-token", "new");
  EXPECT_EQ(reported.store.read("com.quorlin.agent.mcp", "bearer-token"), "new");
  EXPECT_TRUE(reported.problems->current().empty());
}

TEST(SecretStoreProblemsTest, ARefusedTokenSaveIsToldAndShown) {
  TemporaryFolder folder;
  auto root = folder / "secrets";
  // A regular file stands at the root path, so the secrets folder cannot be created.
  std::ofstream(root) << "a file where the folder should be";
  ReportedStore reported(root);
  EXPECT_THROW(reported.store.write("com.quorlin.auth", "auth0-tokens", "{}"), Error);
  const std::string line =
      "cannot save com.quorlin.auth/auth0-tokens: the secrets folder " + root.string() + " is not a folder";
  EXPECT_EQ(reported.logged(), std::vector<std::string>{"secret store: " + line});
  EXPECT_EQ(reported.problems->current(), std::vector<std::string>{line});
}

}  // namespace
}  // namespace quorlin::platform
