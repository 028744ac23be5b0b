// What a request costs the running agent on the account's side: the token set is kept in memory,
// so a thousand calls over the socket open no token file and write no account line to the log,
// and a change of account made between two calls is still seen by the very next one.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "QuorlinAgent/account/AuthTokens.h"
#include "QuorlinAgent/account/Base64URL.h"
#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/platform/FileDescriptor.h"
#include "QuorlinAgent/platform/SecretStore.h"
#include "e2e/AgentHarness.h"
#include "support/UnixLineClient.h"

using namespace quorlin::e2e;
using quorlin::testing::UnixLineClient;

namespace {

constexpr const char* kUser = "auth0|e2e-requests";
constexpr int kCalls = 1000;

// Opens of the token item and of its folder, from the kernel's own report (inotify), so no open
// by any thread of the agent goes unseen. The kernel merges an event into an identical one still
// unread, so the count tells none from some, not how many.
class OpenCounter {
 public:
  explicit OpenCounter(const std::filesystem::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_.get() < 0 || ::inotify_add_watch(fd_.get(), folder.c_str(), IN_OPEN) < 0)
      throw std::runtime_error("cannot watch " + folder.string());
  }

  // Opens reported since the last call (at least 1 when there were any).
  int take() {
    int opens = 0;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
      if (got <= 0) break;
      for (char* at = buffer; at < buffer + got;) {
        auto* event = reinterpret_cast<inotify_event*>(at);
        opens += (event->mask & IN_OPEN) ? 1 : 0;
        at += sizeof(inotify_event) + event->len;
      }
    }
    return opens;
  }

 private:
  quorlin::platform::FileDescriptor fd_;
};

bool isAccountLine(const std::string& message) {
  for (const char* prefix : {"AuthTokenStore.", "token claims", "AuthSession"})
    if (message.rfind(prefix, 0) == 0) return true;
  return false;
}

std::size_t accountLines(const TestHome& home) {
  std::size_t count = 0;
  for (const auto& message : home.logMessages()) count += isAccountLine(message) ? 1 : 0;
  return count;
}

struct RequestPathProcessTest : ::testing::Test {
  TestHome home;
  FakeServices fake{home};
  std::unique_ptr<ChildProcess> agent;

  void SetUp() override {
    // Signed in on an earlier run, with MCP access stored then: the surface comes up at start.
    signInWithStoredAccess(fake, home, kUser);
  }

  void TearDown() override {
    if (agent) agent->terminate();
  }
};

Json roundTrip(UnixLineClient& client, const Json& request) {
  if (!client.sendLine(request.dump())) return nullptr;
  auto line = client.readLine(kPatience);
  if (!line) return nullptr;
  return Json::parse(*line, nullptr, false);
}

Json listSheets(int id) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "tools/call"},
          {"params", {{"name", "gravellion_list_sheets"}, {"arguments", Json::object()}}}};
}

TEST_F(RequestPathProcessTest, CallsOpenNoTokenFileAndAChangeOfAccountIsSeenByTheNextCall) {
  agent = startAgent(home, &fake, freePort());
  ASSERT_TRUE(home.waitForLog("mcp: UDS listening at ")) << home.root();
  auto client = UnixLineClient::connect(home.socketPath().string());
  ASSERT_TRUE(client);
  Json initialize = {{"jsonrpc", "2.0"},
                     {"id", 0},
                     {"method", "initialize"},
                     {"params",
                      {{"protocolVersion", "2025-06-18"},
                       {"capabilities", Json::object()},
                       {"clientInfo", {{"name", "e2e"}, {"version", "1"}}}}}};
  ASSERT_TRUE(roundTrip(*client, initialize).contains("result"));
  // The first call settles whatever the agent still reads at start.
  ASSERT_TRUE(roundTrip(*client, listSheets(1)).contains("result"));

  OpenCounter opens(home.secretsRoot() / "com.quorlin.auth");
  std::size_t linesBefore = home.logMessages().size();
  std::size_t accountLinesBefore = accountLines(home);
  for (int i = 0; i < kCalls; ++i) {
    Json request = i % 2 == 0 ? Json{{"jsonrpc", "2.0"}, {"id", 2 + i}, {"method", "tools/list"}} : listSheets(2 + i);
    Json reply = roundTrip(*client, request);
    ASSERT_TRUE(reply.is_object() && reply.contains("result")) << i << ": " << reply;
  }
  EXPECT_EQ(opens.take(), 0) << "token file opens during " << kCalls << " calls";
  EXPECT_EQ(accountLines(home), accountLinesBefore) << "account lines during " << kCalls << " calls";
  // The background loops may log now and then; a line per call would be a thousand.
  EXPECT_LT(home.logMessages().size() - linesBefore, 20u);

  // Another user signs in through another program and the next call, sent at once, is refused
  // for that account. The change is not announced: the announcement also starts a profile sync,
  // whose access flip may take the surface down before the call is answered, which would show
  // the take-down rather than the call's own check of the stored account.
  quorlin::account::AuthTokens other;
  other.accessToken = "access-of-another-user";
  other.idToken = quorlin::account::base64URLEncode(R"({"alg":"none"})") + "." +
                  quorlin::account::base64URLEncode(R"({"sub":"auth0|another-user"})") + ".sig";
  other.refreshToken = "refresh-of-another-user";
  other.expiresAt = std::chrono::system_clock::now() + std::chrono::hours(1);
  quorlin::platform::FileSecretStore(home.secretsRoot())
      .write("com.quorlin.auth", "auth0-tokens", other.encodeDocument());
  Json refused = roundTrip(*client, listSheets(kCalls + 2));
  ASSERT_TRUE(refused.is_object()) << refused;
  EXPECT_EQ(refused["error"]["code"], -32001) << refused;
  EXPECT_EQ(refused["error"]["message"], "Current account access could not be confirmed") << refused;
  EXPECT_GE(opens.take(), 1) << "the change was read from the item";
  EXPECT_GT(accountLines(home), accountLinesBefore) << "a real load is logged";
}

}  // namespace
