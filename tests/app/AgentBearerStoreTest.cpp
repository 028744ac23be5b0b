/*
 * Exercises AgentBearerStore over an in-memory storage that can be made to fail on reads or
 * writes, and with random sources that fail or return too few bytes. A secret is made lazily on
 * first currentToken, kept across calls, replaced by regenerate, and checked by verify only
 * against what storage holds. The constant-time comparison gets a table of its own. The last test
 * puts two stores over one file-backed secret item and checks that they share the secret and that
 * the file is private.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <regex>

#include "QuorlinAgent/account/KeychainBearerStorage.h"
#include "QuorlinAgent/app/AgentBearerStore.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Random.h"
#include "QuorlinAgent/platform/SecretStore.h"
#include "support/TemporaryFolder.h"

using namespace quorlin::account;
using namespace quorlin::app;
using quorlin::platform::Error;

namespace {

// stored is the one secret; writes counts successful writes only; remove counts nothing.
class MemoryStorage : public quorlin::account::BearerSecretStorage {
 public:
  std::optional<std::string> stored;
  bool failReads = false;
  bool failWrites = false;
  int writes = 0;

  std::optional<std::string> read() override {
    // Fails every read while failReads is set, with an Error in the keychain storage domain.
    if (failReads) throw Error(kKeychainBearerStorageErrorDomain, -25300, "read failed: -25300");
    return stored;
  }
  void write(const std::string& secret) override {
    if (failWrites) throw Error(kKeychainBearerStorageErrorDomain, -25299, "write failed: -25299");
    ++writes;
    stored = secret;
  }
  void remove() override { stored.reset(); }
};

// 64 lowercase hex digits, two per byte of a 32-byte secret.
bool isSecretForm(const std::string& text) { return std::regex_match(text, std::regex("[0-9a-f]{64}")); }

struct BearerFixture : ::testing::Test {
  std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
  AgentBearerStore store{storage};
};

TEST_F(BearerFixture, NothingStoredRefusesEverythingAndMakesNothing) {
  for (const char* presented : {"", "secret", "0000000000000000000000000000000000000000000000000000000000000000"}) {
    // With nothing stored, verify refuses every presented text.
    EXPECT_FALSE(store.verify(presented)) << presented;
  }
  // verify does not make a secret as a side effect.
  EXPECT_FALSE(storage->stored.has_value());
}

TEST_F(BearerFixture, FirstUseMakesAndKeepsOneSecret) {
  // The first call makes and writes the secret; the second reads it back, so writes stays 1.
  std::string first = store.currentToken();
  EXPECT_TRUE(isSecretForm(first)) << first;
  EXPECT_EQ(storage->stored, first);
  EXPECT_EQ(store.currentToken(), first);
  EXPECT_EQ(storage->writes, 1);
  EXPECT_TRUE(store.verify(first));
}

TEST_F(BearerFixture, NearMissesAreRefused) {
  std::string secret = store.currentToken();
  std::string changed = secret;
  // Changes one hex digit at index 10 to a different one, 'a' or 'b'.
  changed[10] = changed[10] == 'a' ? 'b' : 'a';
  std::string upper = secret;
  // The comparison is exact, so an uppercase copy of the lowercase hex is refused.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Appended, shortened, changed, uppercased and empty texts are all refused.
  for (const std::string& presented : {secret + "0", secret.substr(1), changed, upper, std::string()}) {
    EXPECT_FALSE(store.verify(presented)) << presented;
  }
}

TEST_F(BearerFixture, RegenerateReplacesTheSecret) {
  std::string old = store.currentToken();
  store.regenerate();
  std::string fresh = store.currentToken();
  EXPECT_NE(fresh, old);
  EXPECT_TRUE(isSecretForm(fresh));
  EXPECT_FALSE(store.verify(old));
  EXPECT_TRUE(store.verify(fresh));
}

// A stored empty text is handed back as it is, but never opens the surface to an empty bearer.
TEST_F(BearerFixture, EmptyStoredSecretVerifiesNothing) {
  storage->stored = "";
  EXPECT_EQ(store.currentToken(), "");
  EXPECT_FALSE(store.verify(""));
}

TEST_F(BearerFixture, StorageErrorsReachTheCaller) {
  // Read failures propagate from both currentToken and verify.
  storage->failReads = true;
  EXPECT_THROW(store.currentToken(), Error);
  EXPECT_THROW(store.verify("x"), Error);

  storage->failReads = false;
  storage->failWrites = true;
  // currentToken reads nothing, tries to write a new secret, and the write failure reaches the
  // caller.
  EXPECT_THROW(store.currentToken(), Error);
  EXPECT_THROW(store.regenerate(), Error);
  // A failed write leaves storage empty.
  EXPECT_FALSE(storage->stored.has_value());

  // Nothing was stored, so the next call makes another secret.
  storage->failWrites = false;
  EXPECT_TRUE(isSecretForm(store.currentToken()));
}

TEST(BearerRandomTest, FailingRandomSourceMakesNoSecret) {
  auto storage = std::make_shared<MemoryStorage>();
  // A source that always throws: nothing is written, and an existing secret survives regenerate.
  AgentBearerStore failing(storage, [](std::size_t) -> std::string {
    throw Error(quorlin::platform::kRandomErrorDomain, 5, "the random source failed");
  });
  EXPECT_THROW(failing.currentToken(), Error);
  EXPECT_FALSE(storage->stored.has_value());

  storage->stored = "keep-me";
  EXPECT_THROW(failing.regenerate(), Error);
  EXPECT_EQ(storage->stored, "keep-me");

  // Returns half the bytes asked for; regenerate rejects the short result and keeps the old
  // secret.
  AgentBearerStore shortSource(storage, [](std::size_t count) { return std::string(count / 2, '\x01'); });
  EXPECT_THROW(shortSource.regenerate(), Error);
  EXPECT_EQ(storage->stored, "keep-me");
}

TEST(BearerRandomTest, SecretIsTheBytesInHex) {
  std::string bytes;
  // Byte i is i·8+7: 7, 15, 23, and so on up to 255 for i = 31.
  for (int i = 0; i < 32; ++i) bytes.push_back(static_cast<char>(i * 8 + 7));
  std::string secret = AgentBearerStore::makeSecret([&](std::size_t count) {
    // The secret is made from 32 random bytes.
    EXPECT_EQ(count, 32u);
    return bytes;
  });
  // Each byte becomes two lowercase hex digits: 7 gives "07", 15 gives "0f", 255 gives "ff".
  EXPECT_EQ(secret, "0707ff41e777a20daa8997d7c9d8b0852f0e07dcdf4e54718f27ff5daacb5cb8");
}

TEST(ConstantTimeEqualsTest, Table) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},       {"abc", "abc", true}, {"abc", "abd", false},
      {"abc", "ab", false}, {"", "a", false},     {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(constantTimeEquals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

// The agent's wiring: both stores over the one secret item share one secret, kept 0600.
TEST(BearerSecretItemTest, TwoStoresOverTheSecretItemShareTheSecret) {
  quorlin::testing::TemporaryFolder folder;
  auto secrets = std::make_shared<quorlin::platform::FileSecretStore>(folder / "secrets");
  // Each store gets its own storage object, but every one goes through the same FileSecretStore
  // and item.
  auto storage = [&] {
    return std::make_shared<quorlin::account::KeychainBearerStorage>(AgentBearerStore::kService,
                                                                     AgentBearerStore::kAccount, secrets);
  };
  AgentBearerStore settings(storage());
  AgentBearerStore transport(storage());
  // Before any secret exists, verify on one store refuses everything and makes nothing.
  EXPECT_FALSE(transport.verify("anything"));
  std::string secret = settings.currentToken();
  // The secret the settings store made is the one the transport store verifies against.
  EXPECT_TRUE(transport.verify(secret));

  // The item's file sits at secrets / service / account and holds the secret alone.
  auto file = folder / "secrets" / "com.quorlin.agent.mcp" / "bearer-token";
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, secret);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Only the permission bits are compared: owner read and write, nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
