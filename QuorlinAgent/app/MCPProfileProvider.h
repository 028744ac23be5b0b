#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "QuorlinAgent/account/AccessGate.h"
#include "QuorlinAgent/account/AuthTokenStore.h"
#include "QuorlinAgent/mcp/ToolDefinition.h"
#include "QuorlinAgent/platform/Clock.h"
#include "QuorlinAgent/platform/Json.h"

namespace quorlin::app {

// Who the signed-in account is, as the "quorlin" tool module reports it to MCP clients.
using ProfileProvider = std::function<platform::Json(const mcp::Identity&)>;

// The claims of the stored identity token while someone is signed in; nothing when signed out,
// without an identity token or when its claims do not decode.
std::optional<platform::Json> signedInClaims(account::AuthTokenStore& store, platform::Date now);

// Exactly "sub", "email" and "name" (each the claim when it is text, else empty text) and
// "mcp_access" (the access flag alone). The caller's identity is not consulted: the profile is
// always the account signed in now.
ProfileProvider makeMCPProfileProvider(std::function<std::optional<platform::Json>()> claims,
                                       std::shared_ptr<account::AccessGate> gate);

}  // namespace quorlin::app
