#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QuorlinAgent/account/AccessGate.h"
#include "QuorlinAgent/mcp/ToolDefinition.h"
#include "QuorlinAgent/platform/Clock.h"
#include "QuorlinAgent/platform/HttpClient.h"

namespace quorlin::app {

// May this caller list or run this tool? Only the account signed in on this machine right now,
// with MCP access granted, and, for a tool with an admin-access rule, an admin snapshot fetched
// at the moment of the decision that grants the rule. Every failure is a no. Holds no state
// beyond its fields, so any number of decisions run at once on any threads.
class MCPRequestAuthorizer {
 public:
  // One exchange with the endpoint: the response and the address it finally came from (nothing
  // when the client cannot tell). Fails by throwing.
  struct Reply {
    platform::HttpResponse response;
    std::optional<std::string> url;
  };
  using Runner = std::function<Reply(const platform::HttpRequest&)>;

  MCPRequestAuthorizer(std::shared_ptr<account::AccessGate> gate,
                       std::function<std::optional<std::string>()> currentUserID,
                       std::function<std::int64_t()> accountGeneration, platform::BearerFunction bearer, Runner runner,
                       platform::Now now, std::string endpoint);

  // Blocks on the bearer function and the endpoint; never throws and logs nothing.
  bool authorize(const std::optional<mcp::AdminAccessRequirement>& requirement, const std::string& userID) const;

  // The runner over the agent's HTTP client, with the address its reply finally came from, so
  // that a snapshot is never taken from wherever a redirect led. A send function that does not
  // tell the address gives replies that count as not from the endpoint.
  static Runner defaultRunner(platform::SendFunction send = platform::makeCurlSend());

  const std::string& endpoint() const { return endpoint_; }

 private:
  bool sameAccount(std::int64_t generation, const std::string& userID) const;

  const std::shared_ptr<account::AccessGate> gate_;
  const std::function<std::optional<std::string>()> currentUserID_;
  const std::function<std::int64_t()> accountGeneration_;
  const platform::BearerFunction bearer_;
  const Runner runner_;
  const platform::Now now_;
  const std::string endpoint_;
};

}  // namespace quorlin::app
