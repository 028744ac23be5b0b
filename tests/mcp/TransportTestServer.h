#pragma once

// A real MCP server over test tools, for the transport tests: "echo" returns its argument,
// "slow" tells the test it started and waits until the test opens its gate, "signal" tells the
// test it ran.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "QuorlinAgent/mcp/MCPServer.h"
#include "QuorlinAgent/mcp/ToolDeclaration.h"
#include "QuorlinAgent/mcp/ToolRegistry.h"
#include "support/Gate.h"

namespace quorlin::testing {

// The argument of "echo", returned as it came.
struct EchoArguments {
  std::optional<std::string> p;
  static mcp::ArgumentFields<EchoArguments> argumentFields() {
    return {mcp::field(&EchoArguments::p, "p", mcp::stringSchema())};
  }
};

class TransportTestTools : public mcp::ToolModule {
 public:
  std::string namespaceName() const override { return "test"; }
  std::vector<mcp::ToolDefinition> tools() const override {
    return {
        mcp::declareTool<EchoArguments>("echo", "returns its argument p",
                                        [](const EchoArguments& arguments, const mcp::Identity&) {
                                          platform::Json echoed = platform::Json::object();
                                          if (arguments.p) echoed["p"] = *arguments.p;
                                          return echoed;
                                        }),
        mcp::declareTool<mcp::NoArguments>("signal", "tells the test it ran",
                                           [gate = signalled](const mcp::NoArguments&, const mcp::Identity&) {
                                             gate->open();
                                             return platform::Json::object();
                                           }),
        mcp::declareTool<mcp::NoArguments>(
            "slow", "waits for the test",
            [gate = release, started = slowStarted](const mcp::NoArguments&, const mcp::Identity&) {
              started->open();
              gate->wait();
              return platform::Json{{"slow", true}};
            }),
    };
  }

  std::shared_ptr<Gate> release = std::make_shared<Gate>();
  std::shared_ptr<Gate> signalled = std::make_shared<Gate>();
  std::shared_ptr<Gate> slowStarted = std::make_shared<Gate>();
};

// The server every transport test talks to: the caller may use everything.
inline std::shared_ptr<mcp::MCPServer> makeTransportTestServer(std::shared_ptr<mcp::ToolModule> tools) {
  auto registry = std::make_shared<mcp::ToolRegistry>();
  registry->registerModule(std::move(tools));
  return std::make_shared<mcp::MCPServer>(
      registry, [](const std::optional<mcp::AdminAccessRequirement>&, const mcp::Identity&) { return true; },
      [](const mcp::Identity&) { return std::function<bool()>([] { return true; }); },
      [](const mcp::JSONRPCRequest&) {
        return mcp::Identity{"user-1", std::nullopt};
      });
}

}  // namespace quorlin::testing
