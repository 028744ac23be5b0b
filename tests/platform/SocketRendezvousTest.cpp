#include "QuorlinAgent/platform/SocketRendezvous.h"

#include <gtest/gtest.h>

#include "QuorlinAgent/platform/Paths.h"
#include "support/EnvironmentScope.h"
#include "support/TemporaryFolder.h"

namespace quorlin::platform {
namespace {

using quorlin::testing::EnvironmentScope;
using quorlin::testing::TemporaryFolder;

struct RendezvousCase {
  const char* name;
  std::optional<std::string> dataHome;  // XDG_DATA_HOME; "<tmp>" stands for the temp folder (HOME)
  std::string expectedUnderTemp;        // the socket's path below the temp folder
};

// The launcher and the agent meet at the path this header gives; the agent's container is the
// same folder, created where the header says.
TEST(SocketRendezvous, AgentContainerAndLauncherSocketPathAgree) {
  const RendezvousCase cases[] = {
      {"DataHomeSet", "<tmp>/data", "data/quorlin/group.com.quorlin.shared/mcp.sock"},
      {"DataHomeUnset", std::nullopt, ".local/share/quorlin/group.com.quorlin.shared/mcp.sock"},
      {"RelativeDataHomeIgnored", "data", ".local/share/quorlin/group.com.quorlin.shared/mcp.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder temp;
    EnvironmentScope environment;
    environment.set("HOME", temp.path().string());
    auto dataHome = c.dataHome;
    if (dataHome && dataHome->starts_with("<tmp>")) dataHome = temp.path().string() + dataHome->substr(5);
    environment.set("XDG_DATA_HOME", dataHome);

    auto socket = SocketRendezvous::socketPathIn(SocketRendezvous::appGroupContainerPath());
    EXPECT_EQ(socket, temp.path() / c.expectedUnderTemp);
    auto container = Paths::appGroupContainer(kAppGroupID);
    ASSERT_TRUE(container);
    EXPECT_EQ(SocketRendezvous::socketPathIn(*container), socket);
  }
}

}  // namespace
}  // namespace quorlin::platform
