/*
 * Tests the authorizer that decides whether an MCP request may run. Harness wires it to its own
 * mutable fields through lambdas: the signed-in user, an epoch counter, the access token, the HTTP
 * reply, a hook run mid-request and the clock. A test can therefore change one input, even while a
 * request is in flight, and read a yes or no. The runner records every request it sends, so tests
 * also check that no network call happens when none is needed. The last two tests cover the
 * default runner, which carries the response's final address into the reply.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "QuorlinAgent/app/MCPRequestAuthorizer.h"
#include "QuorlinAgent/app/SuiteAdminSnapshot.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/HttpClient.h"
#include "QuorlinAgent/platform/InternetDateTime.h"
#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/platform/Tasks.h"
#include "support/Patience.h"
#include "support/TemporaryFolder.h"

using namespace quorlin::mcp;
using namespace quorlin::account;
using namespace quorlin::app;
using quorlin::platform::HttpRequest;
using quorlin::platform::HttpResponse;
using quorlin::platform::Json;

namespace {

constexpr const char* kEndpoint = "https://gravellion.example/api/ecosystem/admin-access/me";

// validUntil is in 2030 while the harness clock reads 2025, so by default this snapshot is
// current.
std::string ownerSnapshot() {
  return Json{{"actorId", "u1"},
              {"role", "owner"},
              {"isOwner", true},
              {"policyVersion", "1"},
              {"validUntil", "2030-01-01T00:00:00Z"},
              {"grants", Json::array()}}
      .dump();
}

struct Harness {
  quorlin::testing::TemporaryFolder folder;
  std::shared_ptr<AccessGate> gate =
      std::make_shared<AccessGate>(std::make_shared<quorlin::platform::Defaults>(folder / "suite.json"));
  std::optional<std::string> user = "u1";
  // Read through load() by the authorizer's epoch getter; one failure case bumps it mid-request to
  // simulate an account switch.
  std::atomic<std::int64_t> epoch{3};
  std::optional<std::string> token = "access-token";
  std::vector<HttpRequest> requests;
  std::function<MCPRequestAuthorizer::Reply(const HttpRequest&)> reply = [](const HttpRequest&) {
    return MCPRequestAuthorizer::Reply{HttpResponse{200, {}, ownerSnapshot()}, kEndpoint};
  };
  // Runs while the request is "in flight".
  std::function<void()> duringRequest = [] {};
  // Changing this shifts the authorizer's idea of now; the expiry case moves it to exactly
  // validUntil.
  quorlin::platform::Date now = *quorlin::platform::parseInternetDateTime("2025-03-01T12:00:00Z");

  // The gate is granted for u1, so the default harness passes every check and each case only has
  // to break one.
  Harness() { gate->setGranted(true, "u1"); }

  // Every lambda captures this, so the Harness must outlive the authorizer; changes made after
  // make() are seen on the next call.
  MCPRequestAuthorizer make() {
    return MCPRequestAuthorizer(
        gate, [this] { return user; }, [this] { return epoch.load(); }, [this] { return token; },
        [this](const HttpRequest& request) {
          // The request is recorded before duringRequest runs, so "in flight" changes happen after
          // sending and before the reply arrives.
          requests.push_back(request);
          duringRequest();
          return reply(request);
        },
        [this] { return now; }, kEndpoint);
  }

  static AdminAccessRequirement rule() { return AdminAccessRequirement("gravellion", "sheets", "delete"); }
};

// Inherits Harness so the test bodies can use its fields and make() directly.
struct AuthorizerTest : ::testing::Test, Harness {};

TEST_F(AuthorizerTest, NoRequirementNeedsOnlyTheAccountAndTheGate) {
  auto authorizer = make();
  // With no requirement, the account and the gate alone decide, and no snapshot is fetched.
  EXPECT_TRUE(authorizer.authorize(std::nullopt, "u1"));
  EXPECT_TRUE(requests.empty());
}

TEST_F(AuthorizerTest, SurfaceRefusals) {
  auto authorizer = make();
  EXPECT_FALSE(authorizer.authorize(std::nullopt, "u2")) << "another account";
  // Case matters: "U1" is refused for the user "u1".
  EXPECT_FALSE(authorizer.authorize(std::nullopt, "U1")) << "user ids compare exactly";
  user.reset();
  EXPECT_FALSE(authorizer.authorize(std::nullopt, "anonymous")) << "nobody signed in";
  user = "u1";
  gate->setGranted(true, "u2");
  // The gate's flag belongs to u2, so granted alone is not enough for u1.
  EXPECT_FALSE(authorizer.authorize(std::nullopt, "u1")) << "flag of another account";
  gate->setGranted(false, "u1");
  // A closed gate refuses even when a requirement is given, and no request is sent.
  EXPECT_FALSE(authorizer.authorize(rule(), "u1")) << "gate closed";
  EXPECT_TRUE(requests.empty());
}

TEST_F(AuthorizerTest, RequirementFetchesTheSnapshotWithTheBearer) {
  auto authorizer = make();
  EXPECT_TRUE(authorizer.authorize(rule(), "u1"));
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.url, kEndpoint);
  EXPECT_TRUE(request.body.empty());
  EXPECT_EQ(request.headers,
            (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer access-token"}}));
  // The snapshot fetch uses a fixed 15-second timeout.
  EXPECT_EQ(request.timeout, std::chrono::seconds(15));
}

TEST_F(AuthorizerTest, EveryFailureAlongTheWayIsNo) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> arrange;
  };
  // Each entry breaks one step of the path. Any of them, from a missing or empty token to an
  // expired snapshot, has to turn the answer to no.
  const Case cases[] = {
      {"no token", [](Harness& f) { f.token.reset(); }},
      {"empty token", [](Harness& f) { f.token = ""; }},
      {"request fails",
       [](Harness& f) {
         f.reply = [](const HttpRequest&) -> MCPRequestAuthorizer::Reply {
           throw quorlin::platform::Error(quorlin::platform::kHttpErrorDomain, 7, "down");
         };
       }},
      {"status 201",
       [](Harness& f) {
         f.reply = [](const HttpRequest&) {
           return MCPRequestAuthorizer::Reply{HttpResponse{201, {}, ownerSnapshot()}, kEndpoint};
         };
       }},
      {"redirected reply",
       [](Harness& f) {
         f.reply = [](const HttpRequest&) {
           return MCPRequestAuthorizer::Reply{HttpResponse{200, {}, ownerSnapshot()}, "https://elsewhere.example/me"};
         };
       }},
      {"reply without address",
       [](Harness& f) {
         f.reply = [](const HttpRequest&) {
           return MCPRequestAuthorizer::Reply{HttpResponse{200, {}, ownerSnapshot()}, std::nullopt};
         };
       }},
      {"body not a snapshot",
       [](Harness& f) {
         f.reply = [](const HttpRequest&) {
           return MCPRequestAuthorizer::Reply{HttpResponse{200, {}, "{}"}, kEndpoint};
         };
       }},
      {"epoch moves in flight", [](Harness& f) { f.duringRequest = [&f] { ++f.epoch; }; }},
      {"user changes in flight", [](Harness& f) { f.duringRequest = [&f] { f.user = "u2"; }; }},
      {"sign-out in flight", [](Harness& f) { f.duringRequest = [&f] { f.user.reset(); }; }},
      {"gate closes in flight", [](Harness& f) { f.duringRequest = [&f] { f.gate->setGranted(false, "u1"); }; }},
      {"snapshot expired",
       [](Harness& f) { f.now = *quorlin::platform::parseInternetDateTime("2030-01-01T00:00:00Z"); }},
  };
  for (const auto& c : cases) {
    // A fresh Harness per case keeps one arrangement from leaking into the next; the fixture's own
    // harness goes unused here.
    Harness f;
    c.arrange(f);
    // The expired case sets now equal to validUntil, so a snapshot counts as expired at that exact
    // instant.
    EXPECT_FALSE(f.make().authorize(rule(), "u1")) << c.name;
  }
}

// The hook spins until its task is cancelled or patience runs out. answer starts true, so only a
// false written by authorize passes.
TEST_F(AuthorizerTest, TaskCancelledDuringTheExchangeIsNo) {
  auto authorizer = make();
  std::atomic<bool> started{false};
  std::atomic<bool> answer{true};
  duringRequest = [&] {
    started = true;
    auto deadline = std::chrono::steady_clock::now() + quorlin::testing::kPatience;
    while (!quorlin::platform::isCurrentTaskCancelled() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  // authorize runs on a pool task, so isCurrentTaskCancelled inside the hook checks that same
  // task.
  auto task = quorlin::platform::TaskPool::shared().spawn(
      [&](std::stop_token) { answer = authorizer.authorize(rule(), "u1"); });
  auto deadline = std::chrono::steady_clock::now() + quorlin::testing::kPatience;
  // Wait until the request is in flight, so the cancel lands during the exchange and not before
  // it.
  while (!started && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(started.load());
  task.cancel();
  // The wait must finish within patience, which shows the spinning hook noticed the cancel.
  ASSERT_TRUE(task.waitFor(quorlin::testing::kPatience));
  EXPECT_FALSE(answer.load());
}

// A response without its own url yields a reply with no address, which the authorizer treats as a
// refusal.
TEST(AdminAccessDefaultRunnerTest, RepliesCarryNoAddress) {
  auto runner = MCPRequestAuthorizer::defaultRunner([](const HttpRequest&) { return HttpResponse{200, {}, "x"}; });
  HttpRequest request;
  request.url = kEndpoint;
  auto reply = runner(request);
  EXPECT_EQ(reply.response.status, 200);
  EXPECT_FALSE(reply.url.has_value());
}

TEST(AdminAccessDefaultRunnerTest, RepliesCarryTheAddressTheyCameFrom) {
  auto runner = MCPRequestAuthorizer::defaultRunner([](const HttpRequest& request) {
    HttpResponse response{200, {}, "x"};
    // This simulates a redirect: the response reports a different final address, and the reply
    // must pass it through unchanged.
    response.url = request.url + "/moved";
    return response;
  });
  HttpRequest request;
  request.url = kEndpoint;
  EXPECT_EQ(runner(request).url, std::string(kEndpoint) + "/moved");
}

}  // namespace
