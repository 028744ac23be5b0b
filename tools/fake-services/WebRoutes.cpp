/*
 * Answers the checklist web service's profile, account sync and admin-access endpoints. Each
 * handler first checks the shared failure scripts, then, under the state's mutex, counts its path,
 * resolves the bearer token against the tokens the fake issued, and records what tests later
 * inspect. A request without a known token gets 401.
 */
#include "FakeServices.h"

namespace fake {
namespace {

// The user behind the request's bearer token, if it is one the fake issued.
std::optional<User> bearerUser(State& state, const httplib::Request& request, std::string* header = nullptr) {
  // Every caller holds state.mutex here, since the token map is read below.
  std::string authorization = request.get_header_value("Authorization");
  if (header) *header = authorization;
  const std::string prefix = "Bearer ";
  // A case-sensitive starts-with check: "bearer abc" or a bare token is refused.
  if (authorization.rfind(prefix, 0) != 0) return std::nullopt;
  auto it = state.accessTokens.find(authorization.substr(prefix.size()));
  if (it == state.accessTokens.end()) return std::nullopt;
  return it->second;
}

bool mcpAccessOf(const State& state, const std::string& sub) {
  // A user's own entry wins over the "*" wildcard: with {"*": true, "u1": false}, u1 gets false
  // and everyone else true. With neither entry, the answer is false.
  if (auto it = state.mcpAccess.find(sub); it != state.mcpAccess.end()) return it->second;
  if (auto it = state.mcpAccess.find("*"); it != state.mcpAccess.end()) return it->second;
  return false;
}

}  // namespace

void installWebRoutes(httplib::Server& server, State& state) {
  server.Get("/api/user/profile", [&state](const httplib::Request& request, httplib::Response& response) {
    if (scriptedFailure(state, "/api/user/profile", response)) return;
    std::lock_guard guard(state.mutex);
    ++state.counts["/api/user/profile"];
    std::string header;
    auto user = bearerUser(state, request, &header);
    // The header is recorded before the user is checked, so refused and header-less requests
    // (recorded as "") appear too.
    state.profileAuthorizations.push_back(header);
    if (!user) return replyJSON(response, 401, {{"success", false}, {"error", "unauthorized"}});
    Json profile = {{"id", user->sub}, {"mcpAccess", mcpAccessOf(state, user->sub)}};
    if (user->email) profile["email"] = *user->email;
    replyJSON(response, 200, {{"success", true}, {"profile", profile}});
  });

  server.Post("/api/auth/auth0-sync", [&state](const httplib::Request& request, httplib::Response& response) {
    if (scriptedFailure(state, "/api/auth/auth0-sync", response)) return;
    std::lock_guard guard(state.mutex);
    ++state.counts["/api/auth/auth0-sync"];
    auto user = bearerUser(state, request);
    // Recorded whether or not the token is known, with "authorized" telling which.
    state.syncBodies.push_back({{"authorized", user.has_value()},
                                {"contentType", request.get_header_value("Content-Type")},
                                {"body", request.body}});
    if (!user) return replyJSON(response, 401, {{"success", false}});
    replyJSON(response, 200, {{"success", true}});
  });

  server.Get("/api/ecosystem/admin-access/me", [&state](const httplib::Request& request, httplib::Response& response) {
    if (scriptedFailure(state, "/api/ecosystem/admin-access/me", response)) return;
    std::lock_guard guard(state.mutex);
    ++state.counts["/api/ecosystem/admin-access/me"];
    auto user = bearerUser(state, request);
    if (!user) return replyJSON(response, 401, {{"success", false}});
    // A scripted reply replaces the default grant whole; its status defaults to 200.
    if (state.adminReply)
      return replyJSON(response, state.adminReply->value("status", 200), (*state.adminReply)["body"]);
    // The default grant names the caller as owner and expires one hour from now.
    replyJSON(response, 200,
              {{"actorId", user->sub},
               {"role", "owner"},
               {"isOwner", true},
               {"policyVersion", "1"},
               {"validUntil", rfc3339(std::chrono::system_clock::now() + std::chrono::hours(1))},
               {"grants", Json::array()}});
  });
}

}  // namespace fake
