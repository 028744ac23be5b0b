#include <gtest/gtest.h>

#include "QuorlinAgent/account/KeychainBearerStorage.h"
#include "QuorlinAgent/platform/Error.h"
#include "TestSupport.h"

using namespace quorlin::account;
using namespace quorlin::account_test;
using quorlin::platform::Error;

namespace {

struct StorageFixture : ::testing::Test {
  std::shared_ptr<MemorySecretStore> memory = std::make_shared<MemorySecretStore>();
  KeychainBearerStorage storage{"com.quorlin.agent.mcp", "bearer-token", memory};
};

TEST_F(StorageFixture, ReadWriteDeleteOfOneItem) {
  EXPECT_EQ(storage.read(), std::nullopt);
  storage.remove();
  storage.write("first");
  storage.write("second");
  EXPECT_EQ(storage.read(), "second");
  EXPECT_EQ(memory->items.size(), 1u);
  EXPECT_EQ(memory->items.begin()->first, std::make_pair(std::string("com.quorlin.agent.mcp"), std::string("bearer-token")));
  storage.remove();
  EXPECT_EQ(storage.read(), std::nullopt);
}

TEST_F(StorageFixture, BytesThatAreNotUTF8ReadAsNothing) {
  memory->write("com.quorlin.agent.mcp", "bearer-token", "\xff\xfe");
  EXPECT_EQ(storage.read(), std::nullopt);
}

// A refused write leaves the previous secret in place: the item is replaced, never deleted first.
TEST_F(StorageFixture, RefusedWriteKeepsThePreviousSecret) {
  storage.write("kept");
  memory->failWrites = 28;
  EXPECT_THROW(storage.write("new"), Error);
  memory->failWrites.reset();
  EXPECT_EQ(storage.read(), "kept");
}

TEST_F(StorageFixture, FailuresCarryTheStatusAndTheirText) {
  struct Case {
    std::optional<long long> MemorySecretStore::*failure;
    std::function<void()> operation;
    const char* message;
  } cases[] = {
      {&MemorySecretStore::failReads, [&] { storage.read(); }, "read failed: 36"},
      {&MemorySecretStore::failWrites, [&] { storage.write("x"); }, "write failed: 36"},
      {&MemorySecretStore::failRemoves, [&] { storage.remove(); }, "delete failed: 36"},
  };
  for (const auto& c : cases) {
    (*memory).*c.failure = 36;
    try {
      c.operation();
      ADD_FAILURE() << c.message;
    } catch (const Error& error) {
      EXPECT_EQ(error.domain(), "KeychainBearerStorage");
      EXPECT_EQ(error.code(), 36);
      EXPECT_EQ(error.message(), c.message);
    }
    (*memory).*c.failure = std::nullopt;
  }
}

}  // namespace
