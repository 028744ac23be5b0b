#include <gtest/gtest.h>

#include "QuorlinAgent/account/KeychainBearerStorage.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/SecretStore.h"
#include "TestSupport.h"
#include "support/TemporaryFolder.h"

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
  EXPECT_EQ(memory->items.begin()->first,
            std::make_pair(std::string("com.quorlin.agent.mcp"), std::string("bearer-token")));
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
      EXPECT_EQ(error.domain(), kKeychainBearerStorageErrorDomain);
      EXPECT_EQ(error.code(), 36);
      EXPECT_EQ(error.message(), c.message);
    }
    (*memory).*c.failure = std::nullopt;
  }
}

}  // namespace

namespace {

// Counts the reads that reach the store underneath.
class CountingSecretStore : public quorlin::platform::SecretStore {
 public:
  explicit CountingSecretStore(std::shared_ptr<quorlin::platform::SecretStore> inner) : inner_(std::move(inner)) {}
  int reads = 0;
  std::optional<std::string> read(const std::string& service, const std::string& account) override {
    ++reads;
    return inner_->read(service, account);
  }
  void write(const std::string& service, const std::string& account, std::string_view bytes) override {
    inner_->write(service, account, bytes);
  }
  void remove(const std::string& service, const std::string& account) override { inner_->remove(service, account); }
  std::optional<std::string> versionMark(const std::string& service, const std::string& account) override {
    return inner_->versionMark(service, account);
  }

 private:
  std::shared_ptr<quorlin::platform::SecretStore> inner_;
};

// The transport checks the bearer on every request: the secret is read once, and read again only
// when the item changed, whoever changed it; with the process's file watcher and without one
// (the item's own status then marks its version).
TEST(BearerStorageCacheTest, AFileItemIsReadAgainOnlyWhenItChanged) {
  for (bool watched : {true, false}) {
    SCOPED_TRACE(watched ? "watched" : "not watched");
    quorlin::testing::TemporaryFolder folder;
    auto files = std::make_shared<quorlin::platform::FileSecretStore>(
        folder / "secrets", watched ? std::make_shared<quorlin::platform::FileChanges>() : nullptr);
    auto counting = std::make_shared<CountingSecretStore>(files);
    KeychainBearerStorage transport("com.quorlin.agent.mcp", "bearer-token", counting);
    KeychainBearerStorage settings("com.quorlin.agent.mcp", "bearer-token", files);

    EXPECT_EQ(transport.read(), std::nullopt);
    settings.write("first");
    for (int i = 0; i < 100; ++i) EXPECT_EQ(transport.read(), "first");
    EXPECT_EQ(counting->reads, 2);

    settings.write("second");  // another object, as another process would
    EXPECT_EQ(transport.read(), "second");
    settings.remove();
    EXPECT_EQ(transport.read(), std::nullopt);
    EXPECT_EQ(counting->reads, 4);
  }
}

// A store that cannot mark versions (the Secret Service) is read once; this object's own writes
// and removals are seen at once.
TEST(BearerStorageCacheTest, WithoutVersionMarksOwnChangesAreSeen) {
  auto memory = std::make_shared<MemorySecretStore>();
  auto counting = std::make_shared<CountingSecretStore>(memory);
  KeychainBearerStorage storage("com.quorlin.agent.mcp", "bearer-token", counting);
  storage.write("first");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(storage.read(), "first");
  EXPECT_EQ(counting->reads, 1);
  storage.write("second");
  EXPECT_EQ(storage.read(), "second");
  storage.remove();
  EXPECT_EQ(storage.read(), std::nullopt);

  // A refused write leaves no stale text behind: the next read asks the store.
  storage.write("kept");
  EXPECT_EQ(storage.read(), "kept");
  memory->failWrites = 28;
  EXPECT_THROW(storage.write("new"), Error);
  memory->failWrites.reset();
  int before = counting->reads;
  EXPECT_EQ(storage.read(), "kept");
  EXPECT_EQ(counting->reads, before + 1);
}

}  // namespace
