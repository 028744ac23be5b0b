#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "QuorlinAgent/account/AccessGate.h"

using quorlin::account::AccessGate;
using quorlin::platform::Defaults;

namespace {

struct GateFixture : ::testing::Test {
  std::filesystem::path folder = [] {
    char pattern[] = "/tmp/qgate-XXXXXX";
    return std::filesystem::path(::mkdtemp(pattern));
  }();
  std::shared_ptr<Defaults> defaults = std::make_shared<Defaults>(folder / "group.com.quorlin.shared.json");
  AccessGate gate{defaults};
  ~GateFixture() override { std::filesystem::remove_all(folder); }
};

TEST_F(GateFixture, AFlagCountsOnlyForItsOwner) {
  EXPECT_FALSE(gate.isGranted());
  EXPECT_FALSE(gate.isGranted(std::string("abc")));
  gate.setGranted(true, std::string("abc"));
  EXPECT_TRUE(gate.isGranted());
  EXPECT_TRUE(gate.isGranted(std::string("abc")));
  EXPECT_FALSE(gate.isGranted(std::string("abd")));
  EXPECT_FALSE(gate.isGranted(std::string("")));
  EXPECT_FALSE(gate.isGranted(std::nullopt));
  // Another program of the group reads the same flag from the suite file.
  AccessGate reader(std::make_shared<Defaults>(defaults->file()));
  EXPECT_TRUE(reader.isGranted(std::string("abc")));
}

TEST_F(GateFixture, WritesAlwaysSetTheFlagAndTheOwnerOnlyForAGrantToSomeone) {
  gate.setGranted(true, std::nullopt);
  EXPECT_TRUE(gate.isGranted());
  EXPECT_EQ(defaults->value(AccessGate::ownerKey), std::nullopt);
  EXPECT_FALSE(gate.isGranted(std::string("abc")));

  gate.setGranted(true, std::string("abc"));
  gate.setGranted(false, std::string("abc"));
  EXPECT_EQ(defaults->value(AccessGate::userDefaultsKey), quorlin::platform::Json(false));
  EXPECT_EQ(defaults->value(AccessGate::ownerKey), std::nullopt);
}

TEST_F(GateFixture, AFlagThatIsNotABooleanIsNoFlag) {
  defaults->set(AccessGate::userDefaultsKey, "true");
  defaults->set(AccessGate::ownerKey, "abc");
  EXPECT_FALSE(gate.isGranted(std::string("abc")));
}

TEST(AccessGateSuiteTest, TheSharedSuiteLivesInTheGroupContainer) {
  char pattern[] = "/tmp/qgate-XXXXXX";
  std::filesystem::path home = ::mkdtemp(pattern);
  const char* saved = std::getenv("XDG_DATA_HOME");
  std::string previous = saved ? saved : "";
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  auto suite = AccessGate::sharedAppGroupDefaults();
  EXPECT_EQ(suite->file(), home / "data" / "quorlin" / "group.com.quorlin.shared" / "group.com.quorlin.shared.json");
  if (saved) ::setenv("XDG_DATA_HOME", previous.c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
  std::filesystem::remove_all(home);
}

}  // namespace
