#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "QuorlinAgent/account/AuthError.h"
#include "QuorlinAgent/account/AuthTokenStore.h"
#include "TestSupport.h"

using namespace quorlin::account;
using namespace quorlin::account_test;
using quorlin::platform::CrossProcessNotifications;
using quorlin::platform::FileSecretStore;
using quorlin::platform::NotificationCenter;

namespace {

struct StoreFixture : ::testing::Test {
  TemporaryHome home;
  NotificationCenter center;
  CrossProcessNotifications crossProcess{home.runtimeDir()};
  AuthAccountEpoch epoch{crossProcess, center};
  LogCapture log;
  std::shared_ptr<MemorySecretStore> memory = std::make_shared<MemorySecretStore>();
  AuthTokenStore store{memory, epoch, log.function()};

  std::optional<std::string> document() { return memory->read(kAuthTokensService, kAuthTokensAccount); }
};

// A failing store is asked again at the next load; a missing item is an answer and is kept.
TEST_F(StoreFixture, LoadMissLogsTheStatusAndOnlyAMissingItemIsKept) {
  memory->failReads = 13;
  EXPECT_EQ(store.load(), std::nullopt);
  memory->failReads.reset();
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"AuthTokenStore.load MISS status=13", "AuthTokenStore.load MISS status=-25300"}));
}

// Only real reads of the item are logged: the one after the owner change moved the epoch, not
// the loads that follow it.
TEST_F(StoreFixture, SaveThenLoadLogsBytesAndClaimsOfRealReadsOnly) {
  auto tokens = tokensFor("auth0|a", inSeconds(3600));
  store.save(tokens);
  flushNotifications(crossProcess);
  ASSERT_EQ(epoch.current(), 1);
  std::string bytes = std::to_string(tokens.encodeDocument().size());
  EXPECT_EQ(store.load(), tokens);
  EXPECT_EQ(store.load(), tokens);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "AuthTokenStore.load MISS status=-25300",
                             "AuthTokenStore.save status=0 bytes=" + bytes,
                             "AuthTokenStore.load HIT bytes=" + bytes + " decoded=true",
                             "token claims iss=https://id.example/ aud=api exp=1",
                         }));
}

TEST_F(StoreFixture, UndecodableDocumentLoadsAsNothingAndIsReplacedBySave) {
  std::string document = R"({"accessToken":"A","expiresAt":1})";
  memory->write(kAuthTokensService, kAuthTokensAccount, document);
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_TRUE(log.contains("AuthTokenStore.load HIT bytes=" + std::to_string(document.size()) + " decoded=false"));
  auto tokens = tokensFor("auth0|a", inSeconds(3600));
  store.save(tokens);
  EXPECT_EQ(store.load(), tokens);
}

// A refused write must neither lose the stored set nor announce a change of account.
TEST_F(StoreFixture, RefusedSaveKeepsThePreviousSetAndAnnouncesNothing) {
  auto first = tokensFor("auth0|a", inSeconds(3600));
  store.save(first);
  ASSERT_TRUE(eventually([&] { return epoch.current() == 1; }));
  memory->failWrites = 28;
  auto refused = tokensFor("auth0|b", inSeconds(3600));
  try {
    store.save(refused);
    FAIL() << "save succeeded";
  } catch (const AuthError& error) {
    EXPECT_EQ(error.kind(), AuthError::Case::keychain);
    EXPECT_EQ(error.status(), 28);
  }
  EXPECT_TRUE(log.contains("AuthTokenStore.save status=28 bytes=" + std::to_string(refused.encodeDocument().size())));
  memory->failWrites.reset();
  EXPECT_EQ(store.load(), first);
  flushNotifications(crossProcess);
  EXPECT_EQ(epoch.current(), 1);
}

TEST_F(StoreFixture, ClearRemovesAndFailedClearKeeps) {
  store.save(tokensFor("auth0|a", inSeconds(3600)));
  memory->failRemoves = 5;
  store.clear();
  EXPECT_TRUE(document());
  memory->failRemoves.reset();
  store.clear();
  EXPECT_FALSE(document());
  store.clear();  // nothing stored: still no error
}

// The file store is the default on a desktop without a Secret Service: its item must be
// private to the user and hold exactly the document.
TEST(AuthTokenStoreFileTest, FileItemIsPrivateAndHoldsTheDocument) {
  TemporaryHome home;
  NotificationCenter center;
  CrossProcessNotifications crossProcess{home.runtimeDir()};
  AuthAccountEpoch epoch{crossProcess, center};
  AuthTokenStore store(std::make_shared<FileSecretStore>(home.secretsRoot()), epoch, {});
  auto tokens = tokensFor("auth0|a", inSeconds(3600));
  store.save(tokens);

  auto folder = home.secretsRoot() / "com.quorlin.auth";
  auto file = folder / "auth0-tokens";
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(home.secretsRoot().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, tokens.encodeDocument());
  EXPECT_EQ(store.load(), tokens);
}

}  // namespace
