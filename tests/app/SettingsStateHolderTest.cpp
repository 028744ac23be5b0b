#include "QuorlinAgent/app/SettingsStateHolder.h"

#include <gtest/gtest.h>

#include "QuorlinAgent/account/KeychainBearerStorage.h"
#include "support/MemorySecretStore.h"
#include "support/TemporaryHome.h"

namespace {

using quorlin::app::AgentBearerStore;

// The memory store marks no versions, as the Secret Service marks none: a reader keeps the text
// it read until its own storage object writes the item.
TEST(SettingsStateHolderTest, TheMCPTabRegeneratesThroughTheStoreTheTransportVerifiesWith) {
  quorlin::testing::TemporaryHome home;
  auto secrets = std::make_shared<quorlin::testing::MemorySecretStore>();
  auto transportStore = std::make_shared<AgentBearerStore>(std::make_shared<quorlin::account::KeychainBearerStorage>(
      AgentBearerStore::kService, AgentBearerStore::kAccount, secrets));
  quorlin::app::SettingsStateHolder holder(transportStore, [] { return quorlin::mcp::MCPStatusSnapshot(); });

  holder.mcpViewModel()->loadBearer();
  auto first = holder.mcpViewModel()->bearerToken().value_or("");
  ASSERT_EQ(first.size(), 64u);
  ASSERT_TRUE(transportStore->verify(first));

  holder.mcpViewModel()->regenerateBearer();
  auto second = holder.mcpViewModel()->bearerToken().value_or("");
  ASSERT_EQ(second.size(), 64u);
  ASSERT_NE(second, first);
  EXPECT_FALSE(transportStore->verify(first));
  EXPECT_TRUE(transportStore->verify(second));
  EXPECT_EQ(secrets->items.at({AgentBearerStore::kService, AgentBearerStore::kAccount}), second);
}

}  // namespace
