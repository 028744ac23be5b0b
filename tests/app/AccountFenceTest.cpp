// The account fence over the real token store, epoch and gate, as the bring-up builds it: with
// the token set kept in memory, a change of account in the middle of a call must still fail the
// call's fence, however the change arrived.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "QuorlinAgent/account/AccessGate.h"
#include "QuorlinAgent/account/AuthAccountEpoch.h"
#include "QuorlinAgent/account/AuthTokenStore.h"
#include "QuorlinAgent/account/Base64URL.h"
#include "QuorlinAgent/account/CurrentUser.h"
#include "QuorlinAgent/app/MCPLifecycle.h"
#include "QuorlinAgent/platform/CrossProcessNotifications.h"
#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/platform/NotificationCenter.h"
#include "QuorlinAgent/platform/SecretStore.h"
#include "support/Eventually.h"
#include "support/TemporaryFolder.h"

using namespace quorlin::account;
using quorlin::app::MCPLifecycle;
using quorlin::mcp::Identity;
using quorlin::platform::CrossProcessNotifications;
using quorlin::platform::FileSecretStore;
using quorlin::platform::Json;
using quorlin::testing::eventually;
using quorlin::testing::TemporaryFolder;

namespace {

// An hour from expiry, in whole seconds. Two sets of one sub that differ only in refresh token
// stand for a refresh of the same account.
AuthTokens tokensFor(const std::string& sub, const std::string& refreshToken) {
  auto jwt = [](const Json& claims) {
    return base64URLEncode(R"({"alg":"none"})") + "." + base64URLEncode(claims.dump()) + ".sig";
  };
  AuthTokens tokens;
  tokens.accessToken = jwt({{"sub", sub}, {"exp", 1}});
  tokens.idToken = jwt({{"sub", sub}});
  tokens.refreshToken = refreshToken;
  tokens.expiresAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + std::chrono::hours(1);
  return tokens;
}

struct FenceFixture : ::testing::Test {
  TemporaryFolder folder;
  // Initialised before crossProcess, which follows it in declaration order, so the run folder
  // exists when that is built.
  bool made = std::filesystem::create_directory(folder / "run");
  quorlin::platform::NotificationCenter center;
  CrossProcessNotifications crossProcess{folder / "run"};
  AuthAccountEpoch epoch{crossProcess, center};
  // store and otherProcess share one secrets folder. A write through otherProcess changes the item
  // without passing through store or epoch, as another process would.
  AuthTokenStore store{std::make_shared<FileSecretStore>(folder / "secrets"), epoch, {}};
  SubjectMemo subjects;
  FileSecretStore otherProcess{folder / "secrets"};
  std::shared_ptr<AccessGate> gate =
      std::make_shared<AccessGate>(std::make_shared<quorlin::platform::Defaults>(folder / "suite.json"));

  // The fence reads the epoch and the current user afresh on each call, so a change made after it
  // was built is seen by its next call.
  std::function<bool()> fenceFor(const std::string& user) {
    return MCPLifecycle::accountFence(
        Identity{user, std::nullopt}, [this] { return epoch.current(); },
        [this] { return currentUserID(store, std::chrono::system_clock::now(), subjects); }, gate);
  }

  // Another process of the user writes the item and, when the owner changed, says so.
  void otherProcessSaves(const AuthTokens& tokens, bool announce) {
    // The epoch before the write, to tell that the announcement has arrived.
    auto before = epoch.current();
    otherProcess.write(kAuthTokensService, kAuthTokensAccount, tokens.encodeDocument());
    if (!announce) return;
    // A second centre over the same run folder plays the other process's sender.
    CrossProcessNotifications centre{folder / "run"};
    centre.post(kAuthOwnerChangedNotification);
    // Waits until the owner-changed notice has moved this process's epoch. Without an announcement
    // the epoch stays put, and the fence must notice the change through the current user alone.
    ASSERT_TRUE(eventually([&] { return epoch.current() != before; }));
  }
};

TEST_F(FenceFixture, ChangeOfAccountMidCallFailsTheFence) {
  struct Case {
    const char* name;
    std::function<void(FenceFixture&)> change;
    bool holds;
  };
  const Case cases[] = {
      {"nothing changed", [](FenceFixture&) {}, true},
      {"another process refreshed the same account",
       [](FenceFixture& f) { f.otherProcessSaves(tokensFor("auth0|u1", "refresh-2"), false); }, true},
      {"another account signed in here", [](FenceFixture& f) { f.store.save(tokensFor("auth0|u2", "refresh-1")); },
       false},
      {"signed out here", [](FenceFixture& f) { f.store.clear(); }, false},
      {"another account, announced by another process",
       [](FenceFixture& f) { f.otherProcessSaves(tokensFor("auth0|u2", "refresh-1"), true); }, false},
      {"another account, unannounced",
       [](FenceFixture& f) { f.otherProcessSaves(tokensFor("auth0|u2", "refresh-1"), false); }, false},
      {"signed out by another process, unannounced",
       [](FenceFixture& f) { f.otherProcess.remove(kAuthTokensService, kAuthTokensAccount); }, false},
  };
  // Granted once for u1, before the loop; no case changes the gate.
  gate->setGranted(true, "auth0|u1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts signed in as u1; this save may move the epoch, hence the flush that
    // follows.
    store.save(tokensFor("auth0|u1", "refresh-1"));
    // The call starts once its account is settled: the owner change has come back round.
    CrossProcessNotifications marker{folder / "run"};
    std::atomic<bool> seen = false;
    auto subscription = crossProcess.observe("com.quorlin.test.flush", [&seen] { seen = true; });
    marker.post("com.quorlin.test.flush");
    ASSERT_TRUE(eventually([&] { return seen.load(); }));

    auto fence = fenceFor("auth0|u1");
    // The fence must hold at the start of the call before the change is applied.
    ASSERT_TRUE(fence());
    c.change(*this);
    EXPECT_EQ(fence(), c.holds);
  }
}

}  // namespace
