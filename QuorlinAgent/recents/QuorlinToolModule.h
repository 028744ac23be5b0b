#pragma once

#include <functional>
#include <string>
#include <vector>

#include "QuorlinAgent/mcp/ToolArgumentFields.h"
#include "QuorlinAgent/mcp/ToolDefinition.h"
#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/recents/RecentsQueries.h"
#include "QuorlinAgent/store/AgentStore.h"

namespace quorlin::recents {

// The "quorlin" tools: who the signed-in user is, what the user had recently, and the newest
// item of each product. Read-only; no tool carries an admin-access rule. A failed database read
// is thrown and reaches the client as the server's error.
class QuorlinToolModule : public mcp::ToolModule {
 public:
  // The profile of the caller, returned unchanged by quorlin_get_user.
  using ProfileProvider = std::function<platform::Json(const mcp::Identity&)>;

  QuorlinToolModule(store::AgentStore store, ProfileProvider profileProvider);

  std::string namespaceName() const override { return "quorlin"; }
  // quorlin_get_user, quorlin_get_recent, quorlin_get_context, built afresh on each read.
  std::vector<mcp::ToolDefinition> tools() const override;

  // The arguments of quorlin_get_recent. "limit" is read when it holds an integral number within
  // the signed 64-bit range (5 and 5.0 alike); anything else, text and null included, is 20.
  // No bounds: 0 lists nothing, a negative limit everything.
  struct RecentArguments {
    std::int64_t limit = 20;
    static mcp::ArgumentFields<RecentArguments> argumentFields();
  };

 private:
  platform::Json getRecent(const RecentArguments& arguments, const mcp::Identity& caller) const;
  platform::Json getContext(const mcp::Identity& caller) const;

  store::AgentStore store_;
  ProfileProvider profileProvider_;
};

}  // namespace quorlin::recents
