#include "FakeServices.h"

namespace fake {
namespace {

std::optional<std::string> optionalText(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A control route: its JSON body (an object, possibly empty) is applied under the lock.
void control(httplib::Server& server, State& state, const std::string& path,
             const std::function<void(State&, const Json&)>& apply) {
  server.Post("/__control/" + path, [&state, apply](const httplib::Request& request, httplib::Response& response) {
    Json body = request.body.empty() ? Json::object() : Json::parse(request.body, nullptr, false);
    if (!body.is_object()) return replyJSON(response, 400, {{"error", "body must be a JSON object"}});
    try {
      std::lock_guard guard(state.mutex);
      apply(state, body);
    } catch (const std::exception& error) {
      return replyJSON(response, 400, {{"error", error.what()}});
    }
    replyJSON(response, 200, {{"ok", true}});
  });
}

}  // namespace

void installControlRoutes(httplib::Server& server, State& state) {
  // Who signs in next: {"sub", "email", "name", "picture" (null leaves one out), "isAdmin"}.
  control(server, state, "user", [](State& s, const Json& body) {
    User user;
    user.sub = body.value("sub", user.sub);
    if (body.contains("email")) user.email = optionalText(body, "email");
    if (body.contains("name")) user.name = optionalText(body, "name");
    if (body.contains("picture")) user.picture = optionalText(body, "picture");
    user.isAdmin = body.value("isAdmin", false);
    s.nextUser = user;
  });
  // MCP access: {"granted": bool, "sub": subject or "*" (default)}.
  control(server, state, "mcp-access", [](State& s, const Json& body) {
    s.mcpAccess[body.value("sub", std::string("*"))] = body.at("granted").get<bool>();
  });
  // Token replies: {"expires_in", "refresh_token_on_refresh", "id_token_on_refresh"}.
  control(server, state, "tokens", [](State& s, const Json& body) {
    s.expiresIn = body.value("expires_in", s.expiresIn);
    s.refreshReplyCarriesRefreshToken = body.value("refresh_token_on_refresh", s.refreshReplyCarriesRefreshToken);
    s.refreshReplyCarriesIDToken = body.value("id_token_on_refresh", s.refreshReplyCarriesIDToken);
  });
  // Refuse the next refreshes: {"status": 403, "error": "invalid_grant", "count": 1}.
  control(server, state, "refuse-refresh", [](State& s, const Json& body) { s.refusal = body; });
  // Fail the next requests to a path: {"path", "status", "body", "count" (-1: until reset)}.
  control(server, state, "fail", [](State& s, const Json& body) {
    s.failures[body.at("path").get<std::string>()] =
        Failure{body.value("status", 503), body.value("body", std::string()), body.value("count", 1)};
  });
  // Delay requests to a path: {"path", "ms", "count" (-1: until reset)}.
  control(server, state, "delay", [](State& s, const Json& body) {
    s.delays[body.at("path").get<std::string>()] = Delay{body.value("ms", 0), body.value("count", -1)};
  });
  // The next authorize ends with an error: {"error", "error_description", "withState": true}.
  control(server, state, "authorize-error", [](State& s, const Json& body) { s.authorizeError = body; });
  // The admin-access reply: {"status", "body"}.
  control(server, state, "admin-access", [](State& s, const Json& body) { s.adminReply = body; });
  // Forget every issued token, so that the next refresh is refused as unknown.
  control(server, state, "revoke", [](State& s, const Json&) {
    s.accessTokens.clear();
    s.refreshTokens.clear();
  });
  // Back to the start, keeping the base address.
  control(server, state, "reset", [](State& s, const Json&) {
    std::string base = s.base;
    s.codes.clear();
    s.accessTokens.clear();
    s.refreshTokens.clear();
    s.nextUser = User();
    s.expiresIn = 3600;
    s.refreshReplyCarriesRefreshToken = false;
    s.refreshReplyCarriesIDToken = true;
    s.authorizeError.reset();
    s.refusal.reset();
    s.failures.clear();
    s.delays.clear();
    s.mcpAccess.clear();
    s.adminReply.reset();
    s.counts.clear();
    s.lastAuthorizeQuery = Json::object();
    s.lastTokenForm = Json::object();
    s.syncBodies = Json::array();
    s.profileAuthorizations.clear();
    s.base = base;
  });

  server.Get("/__control/state", [&state](const httplib::Request&, httplib::Response& response) {
    std::lock_guard guard(state.mutex);
    Json counts = Json::object();
    for (const auto& [path, count] : state.counts) counts[path] = count;
    replyJSON(response, 200,
              {{"base", state.base},
               {"ollamaPort", state.ollamaPort},
               {"clientID", state.clientID},
               {"audience", state.audience},
               {"adminClaimNamespace", state.adminClaimNamespace},
               {"counts", counts},
               {"lastAuthorizeQuery", state.lastAuthorizeQuery},
               {"lastTokenForm", state.lastTokenForm},
               {"syncBodies", state.syncBodies},
               {"profileAuthorizations", state.profileAuthorizations}});
  });
}

}  // namespace fake
