#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "e2e/AgentHarness.h"

namespace quorlin::e2e {

// A test of the agent with `user` signed in and MCP access granted, whose MCP surface the test
// takes down under its clients: an access change, or the agent's stop for the one replacing it.
class SignedInAgentTest : public ::testing::Test {
 public:
  static constexpr const char* kSurfaceUp = "mcp: UDS listening at ";

  explicit SignedInAgentTest(std::string user) : user_(std::move(user)) {}
  void SetUp() override;

  // Starts the agent (with `environment` beside the harness's, exec'd by `launchedBy` when set) and
  // waits for its surface.
  void startAgent(const std::vector<std::string>& environment = {});
  std::vector<std::string> launchedBy;
  // Stops the agent as the user's session does (SIGTERM) and waits for it to end.
  void stopAgent();
  void createSheet(const std::string& sheet);
  // The account's access is withdrawn and the surface taken down, then granted again and the
  // surface brought back.
  void changeAccess();
  // The agent stops, and once it has ended the next one starts.
  void replaceAgent();
  // The agent ends at once (SIGKILL), as a crash ends it, answering nothing more; the next one
  // starts.
  void restartAfterACrash();
  // The agent stops as for an update, the next one started at once with "--replacing" and the old
  // one's process id, as the update's relaunch starts it: it takes over once the old one has let
  // go of its socket.
  void replaceAgentAsAnUpdateDoes();

  TestHome home;
  FakeServices fake{home};
  std::uint16_t port = freePort();
  std::unique_ptr<ChildProcess> agent;

 private:
  const std::string user_;
  std::vector<std::string> environment_;
};

}  // namespace quorlin::e2e
