/*
 * Builds the profile that MCP clients see from the signed-in account's identity-token claims.
 * signedInClaims loads the stored tokens and decodes the identity token only while the session
 * counts as signed in. The provider from makeMCPProfileProvider calls its claims function and the
 * gate anew on every request, so a sign-out or account change shows at the next call.
 */
#include "QuorlinAgent/app/MCPProfileProvider.h"

#include "QuorlinAgent/account/AuthSession.h"
#include "QuorlinAgent/account/AuthTokenStore.h"
#include "QuorlinAgent/account/JWTClaims.h"

namespace quorlin::app {
namespace {

// Gives empty text when there are no claims, they are not an object, the key is absent, or its
// value is not a string; a numeric "sub" becomes empty text.
std::string textClaim(const std::optional<platform::Json>& claims, const char* key) {
  if (!claims || !claims->is_object()) return "";
  auto member = claims->find(key);
  if (member == claims->end() || !member->is_string()) return "";
  return member->get<std::string>();
}

}  // namespace

std::optional<platform::Json> signedInClaims(account::AuthTokenStore& store, platform::Date now) {
  auto tokens = store.load();
  if (!tokens || !account::AuthSession::isSignedIn(*tokens, now) || !tokens->idToken) return std::nullopt;
  return account::decodeJWTClaims(*tokens->idToken);
}

ProfileProvider makeMCPProfileProvider(std::function<std::optional<platform::Json>()> claims,
                                       std::shared_ptr<account::AccessGate> gate) {
  return [claims = std::move(claims), gate = std::move(gate)](const mcp::Identity&) {
    auto current = claims();
    return platform::Json{{"sub", textClaim(current, "sub")},
                          {"email", textClaim(current, "email")},
                          {"name", textClaim(current, "name")},
                          {"mcp_access", gate->isGranted()}};
  };
}

}  // namespace quorlin::app
