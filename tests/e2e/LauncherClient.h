#pragma once

#include <memory>
#include <string>

#include "QuorlinAgent/platform/Json.h"
#include "e2e/AgentHarness.h"

namespace quorlin::e2e {

// The built launcher with the test's home, its standard input held and its standard output
// piped to the test; its standard error goes to <root>/launcher.err.
std::unique_ptr<ChildProcess> startLauncher(const TestHome& home);

// A client on the official TypeScript SDK (the build's mcp-sdk-client, see its client.mjs)
// through the launcher, making `calls`: its standard input held, one answer a line on its
// standard output, its own errors in <root>/sdk-client.err. Null, with the test failed, when node
// or the SDK is missing.
std::unique_ptr<ChildProcess> startSDKClient(const TestHome& home, const Json& calls);

// tools/list through a launcher started for this one request, as an MCP client on standard
// streams sees it: the reply's tools, null when no reply came.
Json toolsThroughLauncher(const TestHome& home);

// An MCP client on standard streams: the launcher with its standard input held open for the
// whole test, so it lives through agent restarts the way a client's launcher does.
class LauncherClient {
 public:
  explicit LauncherClient(const TestHome& home);

  // The whole reply to one request; null when none came within the patience.
  Json request(const std::string& method, const Json& params = nullptr);
  void notify(const std::string& method);
  Json call(const std::string& tool, const Json& arguments);

 private:
  std::unique_ptr<ChildProcess> process_;
  int nextID_ = 1;
};

// The handler's object inside a successful tool result; fails the test otherwise.
Json toolObject(const Json& reply);

}  // namespace quorlin::e2e
