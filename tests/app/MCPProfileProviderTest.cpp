/*
 * Checks that the profile provider builds its JSON from the signed-in account's claims and the
 * gate's stored flag, whatever identity the caller passes. Each test gets a fresh gate over a
 * temporary settings file, so no flag is carried over between tests.
 */
#include <gtest/gtest.h>

#include "QuorlinAgent/app/MCPProfileProvider.h"
#include "support/TemporaryFolder.h"

using namespace quorlin::mcp;
using namespace quorlin::account;
using namespace quorlin::app;
using quorlin::platform::Json;

namespace {

struct ProfileTest : ::testing::Test {
  quorlin::testing::TemporaryFolder folder;
  std::shared_ptr<AccessGate> gate =
      std::make_shared<AccessGate>(std::make_shared<quorlin::platform::Defaults>(folder / "suite.json"));
};

TEST_F(ProfileTest, SignedOutGivesEmptyTextsAndTheStoredFlag) {
  // The flag is stored with no account attached, yet the provider still reports it as mcp_access
  // even with no claims to read.
  gate->setGranted(true, std::nullopt);
  auto provider = makeMCPProfileProvider([] { return std::optional<Json>(); }, gate);
  EXPECT_EQ(provider(Identity{"anonymous", std::nullopt}),
            (Json{{"sub", ""}, {"email", ""}, {"name", ""}, {"mcp_access", true}}));
}

TEST_F(ProfileTest, ClaimsOfTheSignedInAccountWhateverTheCaller) {
  // The non-string name comes out as an empty string and the extra picture claim is dropped;
  // mcp_access is false because this gate was never granted.
  Json claims = {{"sub", "auth0|u1"}, {"email", "u@example.com"}, {"name", 42}, {"picture", "p"}};
  auto provider = makeMCPProfileProvider([&] { return std::optional<Json>(claims); }, gate);
  EXPECT_EQ(provider(Identity{"someone-else", std::nullopt}),
            (Json{{"sub", "auth0|u1"}, {"email", "u@example.com"}, {"name", ""}, {"mcp_access", false}}));
}

}  // namespace
