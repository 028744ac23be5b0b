/*
 * Checks that AuthAccountEpoch moves once for each change of token owner that AuthTokenStore saves
 * or clears, and that each move posts kAuthOwnerEpochNotification and then
 * kAuthChangedNotification on the in-process centre. A change another process writes to the same
 * file secret store moves this process's epoch too, carried by CrossProcessNotifications over the
 * shared runtime directory. Recorder keeps the posted names in order of arrival.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "QuorlinAgent/account/AuthAccountEpoch.h"
#include "QuorlinAgent/account/AuthTokenStore.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "QuorlinAgent/platform/Process.h"
#include "TestSupport.h"
#include "support/Patience.h"

using namespace quorlin::account;
using namespace quorlin::account_test;
using quorlin::platform::CrossProcessNotifications;
using quorlin::platform::FileSecretStore;
using quorlin::platform::NotificationCenter;

namespace {

// The in-process notifications of the epoch, in order of arrival.
struct Recorder {
  explicit Recorder(NotificationCenter& center)
      : epochSubscription(center.observe(kAuthOwnerEpochNotification, [this] { add("owner-epoch"); })),
        changedSubscription(center.observe(kAuthChangedNotification, [this] { add("changed"); })) {}
  // Locked because announcements carried across processes arrive on a thread other than the
  // test's.
  void add(const char* name) {
    std::lock_guard guard(mutex);
    names.push_back(name);
  }
  std::vector<std::string> seen() {
    std::lock_guard guard(mutex);
    return names;
  }
  std::mutex mutex;
  std::vector<std::string> names;
  quorlin::platform::Subscription epochSubscription, changedSubscription;
};

struct EpochFixture : ::testing::Test {
  TemporaryHome home;
  NotificationCenter center;
  CrossProcessNotifications crossProcess{home.runtimeDir()};
  AuthAccountEpoch epoch{crossProcess, center};
  Recorder recorder{center};
  std::shared_ptr<MemorySecretStore> memory = std::make_shared<MemorySecretStore>();
  AuthTokenStore store{memory, epoch, {}};

  // The epoch after every announcement made so far has arrived.
  std::int64_t settledEpoch() {
    // Cross-process announcements are delivered later; flushing first makes the epoch reflect
    // every save made so far.
    flushNotifications(crossProcess);
    return epoch.current();
  }
};

TEST_F(EpochFixture, EachChangeOfOwnerMovesTheEpochOnceAndAnnouncesIt) {
  store.save(tokensFor("auth0|a", inSeconds(3600)));  // nobody -> a
  EXPECT_EQ(settledEpoch(), 1);
  EXPECT_EQ(recorder.seen(), (std::vector<std::string>{"owner-epoch", "changed"}));

  store.save(tokensFor("auth0|a", inSeconds(7200), "refresh-2"));  // a refreshed: same owner
  EXPECT_EQ(settledEpoch(), 1);

  store.clear();                                      // a -> nobody
  store.clear();                                      // nothing stored: nobody -> nobody
  store.save(tokensFor("auth0|a", inSeconds(3600)));  // signing in again as a
  // Three owner changes: nobody to a (1), a to nobody (2), nobody to a again (3); the refresh of a
  // and the second clear move nothing. Each move posts two names, hence six.
  EXPECT_EQ(settledEpoch(), 3);
  EXPECT_EQ(recorder.seen().size(), 6u);
}

TEST_F(EpochFixture, AnIdentityTokenWithoutSubjectHasNoOwner) {
  auto anonymous = tokensFor("auth0|a", inSeconds(3600));
  anonymous.idToken = makeJWT({{"email", "a@example.com"}});
  store.save(anonymous);
  // An ID token without sub leaves the owner empty, so saving it is nobody to nobody and the epoch
  // stays 0.
  EXPECT_EQ(settledEpoch(), 0);
  store.save(tokensFor("auth0|a", inSeconds(3600)));
  EXPECT_EQ(settledEpoch(), 1);
}

TEST(PostAuthChangedTest, DeliversOnTheMainExecutorAfterReturning) {
  auto loop = std::make_shared<quorlin::platform::PlainMainLoop>();
  quorlin::platform::MainExecutor::setShared(loop);
  std::atomic<int> posts{0};
  std::atomic<bool> onMain{false};
  NotificationCenter center;
  NotificationCenter elsewhere;
  auto subscription = center.observe(kAuthChangedNotification, [&] {
    onMain = loop->isMainThread();
    ++posts;
  });
  std::atomic<int> strayPosts{0};
  auto stray = elsewhere.observe(kAuthChangedNotification, [&] { ++strayPosts; });
  // Posted from another thread that is joined before the checks, so delivery cannot rely on that
  // thread still running.
  std::thread([&center] { postAuthChanged(center); }).join();
  // Nothing arrives until the main loop is drained, and the observer then runs on the main thread.
  EXPECT_EQ(posts.load(), 0);
  loop->drain();
  EXPECT_EQ(posts.load(), 1);
  EXPECT_TRUE(onMain.load());
  // The centre that was not passed in receives no post.
  EXPECT_EQ(strayPosts.load(), 0);
}

// The child half of the test below: run in its own process, it stores another account's
// tokens in the shared secret store, which announces the change to every process of the user.
TEST(OwnerChangeChild, SavesAnotherAccount) {
  const char* runtime = std::getenv("QUORLIN_TEST_CHILD_RUNTIME");
  const char* secrets = std::getenv("QUORLIN_TEST_CHILD_SECRETS");
  // Without both variables, as in an ordinary run, this test skips and passes.
  if (!runtime || !secrets) GTEST_SKIP() << "runs only as the child of OwnerChangeAcrossProcesses";
  NotificationCenter center;
  CrossProcessNotifications crossProcess{std::filesystem::path(runtime)};
  AuthAccountEpoch epoch{crossProcess, center};
  // A file secret store at the parent's secrets root, so the parent reads these tokens back.
  AuthTokenStore store(std::make_shared<FileSecretStore>(secrets), epoch, {});
  store.save(tokensFor("auth0|other-process", inSeconds(3600)));
}

TEST(OwnerChangeAcrossProcessesTest, AnotherProcessSavingAnotherAccountMovesThisEpoch) {
  TemporaryHome home;
  NotificationCenter center;
  CrossProcessNotifications crossProcess{home.runtimeDir()};
  AuthAccountEpoch epoch{crossProcess, center};
  Recorder recorder{center};
  AuthTokenStore store(std::make_shared<FileSecretStore>(home.secretsRoot()), epoch, {});
  store.save(tokensFor("auth0|here", inSeconds(3600)));
  // The epoch moves when the announcement arrives, so the test waits for it.
  ASSERT_TRUE(eventually([&] { return epoch.current() == 1; }));

  home.setEnvironment("QUORLIN_TEST_CHILD_RUNTIME", home.runtimeDir().string());
  home.setEnvironment("QUORLIN_TEST_CHILD_SECRETS", home.secretsRoot().string());
  // Re-runs this same test binary, found through /proc/self/exe, filtered to the child test; the
  // variables set above tell the child where to write.
  auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto result = quorlin::platform::runProcess({self, "--gtest_filter=OwnerChangeChild.SavesAnotherAccount"},
                                              quorlin::testing::kPatience);
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  // A skipped child would also exit 0, so the summary line confirms the child test ran and passed.
  ASSERT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;

  // This process's tokens did not change hands here, yet its epoch moves and it is told.
  EXPECT_TRUE(eventually([&] { return epoch.current() == 2; }));
  // Four names: the pair from this process's own sign-in and the pair from the child's.
  EXPECT_TRUE(eventually([&] { return recorder.seen().size() == 4; }));
  EXPECT_EQ(recorder.seen(), (std::vector<std::string>{"owner-epoch", "changed", "owner-epoch", "changed"}));
  auto stored = store.load();
  ASSERT_TRUE(stored);
  // The stored set is the child's, read from the shared file store.
  EXPECT_EQ(tokenOwner(stored), "auth0|other-process");
}

}  // namespace
