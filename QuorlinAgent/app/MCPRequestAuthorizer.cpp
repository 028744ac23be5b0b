/*
 * Decides per request whether a caller may list or run an MCP tool. It checks the signed-in user
 * and the access gate before any wait, then, for tools with an admin rule, fetches a fresh admin
 * snapshot from the endpoint using the bearer secret. The account generation read at the start is
 * compared again after the bearer wait and after the HTTP exchange, so a sign-out or account
 * switch during either wait turns the answer into no.
 */
#include "QuorlinAgent/app/MCPRequestAuthorizer.h"

#include <chrono>

#include "QuorlinAgent/app/SuiteAdminSnapshot.h"
#include "QuorlinAgent/platform/Tasks.h"

namespace quorlin::app {

MCPRequestAuthorizer::MCPRequestAuthorizer(std::shared_ptr<account::AccessGate> gate,
                                           std::function<std::optional<std::string>()> currentUserID,
                                           std::function<std::int64_t()> accountGeneration,
                                           platform::BearerFunction bearer, Runner runner, platform::Now now,
                                           std::string endpoint)
    : gate_(std::move(gate)),
      currentUserID_(std::move(currentUserID)),
      accountGeneration_(std::move(accountGeneration)),
      bearer_(std::move(bearer)),
      runner_(std::move(runner)),
      now_(std::move(now)),
      endpoint_(std::move(endpoint)) {}

// The generation is compared first, so a user ID that matches again after a counted change of
// account still fails.
bool MCPRequestAuthorizer::sameAccount(std::int64_t generation, const std::string& userID) const {
  if (accountGeneration_() != generation) return false;
  auto current = currentUserID_();
  return current && *current == userID;
}

bool MCPRequestAuthorizer::authorize(const std::optional<mcp::AdminAccessRequirement>& requirement,
                                     const std::string& userID) const {
  try {
    // Read before any check, so that the later sameAccount calls cover the whole decision,
    // including both waits.
    std::int64_t generation = accountGeneration_();
    auto current = currentUserID_();
    if (!current || *current != userID) return false;
    if (!gate_->isGranted(userID)) return false;
    // A tool without an admin rule needs no network round trip, so the answer is settled here.
    if (!requirement) return true;

    auto token = bearer_();
    if (!token || token->empty()) return false;
    // Each wait may span a sign-out or a change of account; a decision never outlives its account.
    if (!sameAccount(generation, userID)) return false;

    platform::HttpRequest request;
    request.method = "GET";
    request.url = endpoint_;
    request.headers = {{"Authorization", "Bearer " + *token}};
    // Fifteen seconds bounds the time a tool call can stay blocked on this decision.
    request.timeout = std::chrono::seconds(15);
    Reply reply;
    try {
      reply = runner_(request);
    } catch (const std::exception&) {
      return false;
    }

    if (platform::isCurrentTaskCancelled()) return false;
    if (!sameAccount(generation, userID)) return false;
    if (!gate_->isGranted(userID)) return false;
    // Only a 200 whose final address is exactly the endpoint counts; a redirect elsewhere, or a
    // reply without an address, is a no.
    if (reply.response.status != 200 || !reply.url || *reply.url != endpoint_) return false;

    auto snapshot = SuiteAdminSnapshot::decode(reply.response.body);
    if (!snapshot) return false;
    // The rule is judged against the time read now, after the fetch, not the time the decision
    // began.
    return snapshot->allows(*requirement, now_());
  } catch (...) {
    // A collaborator that throws (the secret store, the defaults) is a failure like any other.
    return false;
  }
}

MCPRequestAuthorizer::Runner MCPRequestAuthorizer::defaultRunner(platform::SendFunction send) {
  return [send = std::move(send)](const platform::HttpRequest& request) {
    platform::HttpResponse response = send(request);
    std::optional<std::string> url;
    if (!response.url.empty()) url = response.url;
    return Reply{std::move(response), std::move(url)};
  };
}

}  // namespace quorlin::app
