#include <gtest/gtest.h>

#include <functional>

#include "QuorlinAgent/account/AuthTokenStore.h"
#include "TestSupport.h"

using namespace quorlin::account;
using namespace quorlin::account_test;
using quorlin::platform::CrossProcessNotifications;
using quorlin::platform::FileSecretStore;
using quorlin::platform::NotificationCenter;

namespace {

const std::string kLoadLine = "AuthTokenStore.load ";

std::size_t loadLines(const LogCapture& log) {
  std::size_t count = 0;
  for (const auto& line : log.lines()) count += line.rfind(kLoadLine, 0) == 0 ? 1 : 0;
  return count;
}

// One store of this process over the file secret store of a scratch home, and what another
// process of the user would use: its own file store over the same folder, its own centre.
struct CacheFixture : ::testing::Test {
  TemporaryHome home;
  NotificationCenter center;
  CrossProcessNotifications crossProcess{home.runtimeDir()};
  AuthAccountEpoch epoch{crossProcess, center};
  LogCapture log;
  AuthTokenStore store{std::make_shared<FileSecretStore>(home.secretsRoot()), epoch, log.function()};
  FileSecretStore otherProcess{home.secretsRoot()};
  AuthTokens signedIn = tokensFor("auth0|a", inSeconds(3600), "refresh-1");

  // Signed in, the owner change delivered and read once: from here on loads come from memory.
  void signInAndSettle() {
    store.save(signedIn);
    flushNotifications(crossProcess);
    ASSERT_EQ(store.load(), signedIn);
    log.clear();
  }
};

TEST_F(CacheFixture, RepeatedLoadsReadTheItemOnce) {
  signInAndSettle();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(store.load(), signedIn);
  EXPECT_EQ(loadLines(log), 0u);
}

// The store's own writes replace the set in memory at once, without reading the item back.
TEST_F(CacheFixture, OwnWritesAreSeenAtOnce) {
  signInAndSettle();
  auto refreshed = tokensFor("auth0|a", inSeconds(7200), "refresh-2");
  store.save(refreshed);
  EXPECT_EQ(store.load(), refreshed);
  EXPECT_EQ(loadLines(log), 0u);

  store.clear();
  EXPECT_EQ(store.load(), std::nullopt);
  auto other = tokensFor("auth0|b", inSeconds(3600));
  store.save(other);
  EXPECT_EQ(store.load(), other);
}

// A store that cannot mark versions (the Secret Service) learns of another process's change of
// account from the notification alone; once it is delivered, the next load reads the new set.
TEST_F(CacheFixture, AnnouncedChangeOfAnotherProcessIsSeenOnceDelivered) {
  auto secrets = std::make_shared<MemorySecretStore>();
  AuthTokenStore unmarked{secrets, epoch, log.function()};
  unmarked.save(signedIn);
  flushNotifications(crossProcess);
  ASSERT_EQ(unmarked.load(), signedIn);

  auto other = tokensFor("auth0|b", inSeconds(3600));
  secrets->write(kAuthTokensService, kAuthTokensAccount, other.encodeDocument());
  EXPECT_EQ(unmarked.load(), signedIn) << "nothing announced the write yet";

  auto before = epoch.current();
  CrossProcessNotifications otherCentre{home.runtimeDir()};
  otherCentre.post(kAuthOwnerChangedNotification);
  ASSERT_TRUE(eventually([&] { return epoch.current() != before; }));
  EXPECT_EQ(unmarked.load(), other);
}

// Writes that no notification announces (a refresh of the same account's tokens by another
// process, a removal or an edit by hand) are caught by the file's version mark at the next load.
TEST_F(CacheFixture, UnannouncedChangeOfTheFileIsReadAtTheNextLoad) {
  struct Case {
    const char* name;
    std::function<void(FileSecretStore&)> change;
    std::optional<AuthTokens> expected;
  };
  // Same owner, same expiry, a refresh token of the same length: the document keeps its size.
  auto refreshed = tokensFor("auth0|a", signedIn.expiresAt, "refresh-2");
  auto other = tokensFor("auth0|b", inSeconds(3600));
  const Case cases[] = {
      {"refreshed, same size",
       [&](FileSecretStore& s) { s.write(kAuthTokensService, kAuthTokensAccount, refreshed.encodeDocument()); },
       refreshed},
      {"another account",
       [&](FileSecretStore& s) { s.write(kAuthTokensService, kAuthTokensAccount, other.encodeDocument()); }, other},
      {"removed", [](FileSecretStore& s) { s.remove(kAuthTokensService, kAuthTokensAccount); }, std::nullopt},
      {"not a token set", [](FileSecretStore& s) { s.write(kAuthTokensService, kAuthTokensAccount, "{}"); },
       std::nullopt},
  };
  ASSERT_EQ(refreshed.encodeDocument().size(), signedIn.encodeDocument().size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    signInAndSettle();
    c.change(otherProcess);
    EXPECT_EQ(store.load(), c.expected);
    EXPECT_EQ(store.load(), c.expected);
    EXPECT_EQ(loadLines(log), 1u) << "read once, then kept";
  }
}

}  // namespace
