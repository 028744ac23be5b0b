/*
 * Tests AccessGate, which keeps a granted flag and its owner in a Defaults file shared by the
 * group's programs. A grant counts for a named user only when the stored owner matches that name.
 * Writes always store the flag, and store an owner only for a grant to someone. The last two tests
 * cover where the shared suite file is placed, and the fallback to the standard defaults.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "QuorlinAgent/account/AccessGate.h"
#include "support/TemporaryFolder.h"
#include "support/TemporaryHome.h"

using quorlin::account::AccessGate;
using quorlin::platform::Defaults;

namespace {

// Each test gets a fresh temporary folder, so no flag carries over between tests.
struct GateFixture : ::testing::Test {
  quorlin::testing::TemporaryFolder folder;
  std::shared_ptr<Defaults> defaults = std::make_shared<Defaults>(folder / "group.com.quorlin.shared.json");
  AccessGate gate{defaults};
};

TEST_F(GateFixture, AFlagCountsOnlyForItsOwner) {
  EXPECT_FALSE(gate.isGranted());
  EXPECT_FALSE(gate.isGranted(std::string("abc")));
  gate.setGranted(true, std::string("abc"));
  // With no argument only the flag is checked, whoever owns it.
  EXPECT_TRUE(gate.isGranted());
  EXPECT_TRUE(gate.isGranted(std::string("abc")));
  EXPECT_FALSE(gate.isGranted(std::string("abd")));
  // Neither an empty name nor no name matches the owner "abc".
  EXPECT_FALSE(gate.isGranted(std::string("")));
  EXPECT_FALSE(gate.isGranted(std::nullopt));
  // Another program of the group reads the same flag from the suite file.
  AccessGate reader(std::make_shared<Defaults>(defaults->file()));
  EXPECT_TRUE(reader.isGranted(std::string("abc")));
}

TEST_F(GateFixture, WritesAlwaysSetTheFlagAndTheOwnerOnlyForAGrantToSomeone) {
  gate.setGranted(true, std::nullopt);
  EXPECT_TRUE(gate.isGranted());
  // A grant to nobody stores no owner, so no named user matches it.
  EXPECT_EQ(defaults->value(AccessGate::ownerKey), std::nullopt);
  EXPECT_FALSE(gate.isGranted(std::string("abc")));

  gate.setGranted(true, std::string("abc"));
  // Revoking stores false and removes the owner key as well.
  gate.setGranted(false, std::string("abc"));
  EXPECT_EQ(defaults->value(AccessGate::userDefaultsKey), quorlin::platform::Json(false));
  EXPECT_EQ(defaults->value(AccessGate::ownerKey), std::nullopt);
}

TEST_F(GateFixture, AFlagThatIsNotABooleanIsNoFlag) {
  // The flag is stored as the string "true", not a JSON boolean.
  defaults->set(AccessGate::userDefaultsKey, "true");
  defaults->set(AccessGate::ownerKey, "abc");
  EXPECT_FALSE(gate.isGranted(std::string("abc")));
}

TEST(AccessGateSuiteTest, TheSharedSuiteLivesInTheGroupContainerWatchedLikeTheStandardDefaults) {
  quorlin::testing::TemporaryHome home;
  auto standard =
      std::make_shared<Defaults>(home.root() / "standard.json", std::make_shared<quorlin::platform::FileChanges>());
  auto suite = AccessGate::sharedAppGroupDefaults(standard);
  EXPECT_EQ(suite->file(),
            home.root() / "data" / "quorlin" / "group.com.quorlin.shared" / "group.com.quorlin.shared.json");
  // The suite is watched through the same FileChanges object as the standard defaults.
  EXPECT_EQ(suite->changes(), standard->changes());
}

TEST(AccessGateSuiteTest, WithoutTheGroupContainerTheStandardDefaultsServe) {
  quorlin::testing::TemporaryHome home;
  // A data folder that is a file: no container can be made below it.
  std::filesystem::remove_all(home.dataHome());
  // A file sits where the data folder would go.
  std::ofstream(home.dataHome()) << "not a folder";
  auto standard = std::make_shared<Defaults>(home.root() / "standard.json");
  EXPECT_EQ(AccessGate::sharedAppGroupDefaults(standard), standard);
}

}  // namespace
