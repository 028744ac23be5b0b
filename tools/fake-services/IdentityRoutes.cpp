/*
 * Implements an OAuth authorization-code flow with PKCE and a refresh grant over the shared State.
 * The authorize route records its query and then either redirects with a one-shot scripted error
 * or stores a PendingCode bound to the challenge, client, redirect and current `state.nextUser`.
 * POST /oauth/token records the form and dispatches on grant_type to exchangeCode or refresh. Both
 * paths end in issueTokens under `state.mutex`, which enters the new access token, and any refresh
 * token, into State maps; bearer lookups such as the Lumtara routes' read those maps.
 */
#include "FakeServices.h"

namespace fake {
namespace {

// The body every error reply here shares: a machine code under "error" and the readable text under
// "error_description".
Json oauthError(const std::string& error, const std::string& description) {
  return {{"error", error}, {"error_description", description}};
}

// exp is now plus expiresIn with the fraction cut off by the cast, e.g. expiresIn 3600.9 gives now
// + 3600. The audience lists both the API audience and the userinfo URL.
Json accessClaims(const State& state, const User& user, double expiresIn) {
  auto now = std::chrono::system_clock::now();
  Json claims = {{"iss", state.base + "/"},
                 {"sub", user.sub},
                 {"aud", Json::array({state.audience, state.base + "/userinfo"})},
                 {"exp", std::chrono::system_clock::to_time_t(now) + static_cast<long long>(expiresIn)},
                 {"scope", "openid profile email offline_access"}};
  // The admin flag sits under the configured namespace, e.g. namespace "ns" gives the key
  // "ns/isAdmin".
  if (user.isAdmin) claims[state.adminClaimNamespace + "/isAdmin"] = true;
  return claims;
}

// ID token claims: the audience is the client ID alone, exp is fixed at 36000 seconds ahead, and
// profile fields appear only when the user has them.
Json identityClaims(const State& state, const User& user) {
  auto now = std::chrono::system_clock::now();
  Json claims = {{"iss", state.base + "/"},
                 {"sub", user.sub},
                 {"aud", state.clientID},
                 {"exp", std::chrono::system_clock::to_time_t(now) + 36000}};
  if (user.email) claims["email"] = *user.email;
  if (user.name) claims["name"] = *user.name;
  if (user.picture) claims["picture"] = *user.picture;
  return claims;
}

// Issues a token reply for `user`; the lock is held by the caller.
Json issueTokens(State& state, const User& user, bool withRefresh, bool withIdentity) {
  std::string access = makeJWT(accessClaims(state, user, state.expiresIn));
  state.accessTokens[access] = user;
  Json reply = {{"access_token", access}, {"expires_in", state.expiresIn}, {"token_type", "Bearer"}};
  // The ID token is not stored; only access and refresh tokens are looked up later.
  if (withIdentity) reply["id_token"] = makeJWT(identityClaims(state, user));
  if (withRefresh) {
    // Characters that form encoding must escape, so that a body that is not encoded shows.
    std::string refresh = "rt-" + randomToken(24) + "+/=";
    state.refreshTokens[refresh] = user;
    reply["refresh_token"] = refresh;
  }
  return reply;
}

void authorize(State& state, const httplib::Request& request, httplib::Response& response) {
  // A scripted failure answers before the lock is taken, so this handler neither counts nor
  // records that request.
  if (scriptedFailure(state, "/authorize", response)) return;
  std::string redirect = request.get_param_value("redirect_uri");
  std::string stateValue = request.get_param_value("state");
  std::lock_guard guard(state.mutex);
  ++state.counts["/authorize"];
  Json query = Json::object();
  // A repeated parameter name keeps the value iterated last.
  for (const auto& [name, value] : request.params) query[name] = value;
  // Recorded before validation, so a test can inspect even a rejected request.
  state.lastAuthorizeQuery = query;

  if (redirect.empty() || request.get_param_value("response_type") != "code") {
    replyJSON(response, 400, oauthError("invalid_request", "missing redirect_uri or response_type"));
    return;
  }
  std::string location = redirect + (redirect.find('?') == std::string::npos ? "?" : "&");
  // A scripted error is used once and then reset. error defaults to access_denied, the description
  // is optional, and state is appended unless withState is false.
  if (state.authorizeError) {
    location += "error=" + percentEncode((*state.authorizeError).value("error", "access_denied"));
    if (state.authorizeError->contains("error_description"))
      location +=
          "&error_description=" + percentEncode((*state.authorizeError)["error_description"].get<std::string>());
    if (state.authorizeError->value("withState", true)) location += "&state=" + percentEncode(stateValue);
    state.authorizeError.reset();
  } else {
    std::string code = "code-" + randomToken(16);
    // The user is whoever `state.nextUser` is at this moment, so changing nextUser later leaves
    // codes already issued unchanged.
    state.codes[code] =
        PendingCode{request.get_param_value("code_challenge"), request.get_param_value("code_challenge_method"),
                    request.get_param_value("client_id"), redirect, state.nextUser};
    location += "code=" + percentEncode(code) + "&state=" + percentEncode(stateValue);
  }
  response.status = 302;
  response.set_header("Location", location);
}

void exchangeCode(State& state, const std::map<std::string, std::string>& form, httplib::Response& response) {
  // Absent form fields read as an empty string, so a missing field fails any comparison with a
  // non-empty stored value.
  auto field = [&](const char* name) {
    auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
  };
  std::lock_guard guard(state.mutex);
  ++state.counts["/oauth/token:authorization_code"];
  auto it = state.codes.find(field("code"));
  if (it == state.codes.end()) {
    replyJSON(response, 403, oauthError("invalid_grant", "Invalid authorization code"));
    return;
  }
  PendingCode pending = it->second;
  // Erased before the checks below, so an exchange they reject still spends the code.
  state.codes.erase(it);  // a code is good for one exchange only
  // The client must match both the one given at authorize and the configured client.
  if (field("client_id") != pending.clientID || field("client_id") != state.clientID) {
    replyJSON(response, 401, oauthError("invalid_client", "Unknown client"));
    return;
  }
  if (field("redirect_uri") != pending.redirectURI) {
    replyJSON(response, 403, oauthError("invalid_grant", "redirect_uri mismatch"));
    return;
  }
  // Only S256 passes: the verifier is hashed with SHA-256, base64url-encoded and compared with the
  // stored challenge.
  if (pending.method != "S256" || base64URL(sha256(field("code_verifier"))) != pending.challenge) {
    replyJSON(response, 403, oauthError("invalid_grant", "Failed to verify code verifier"));
    return;
  }
  replyJSON(response, 200, issueTokens(state, pending.user, true, true));
}

void refresh(State& state, const std::map<std::string, std::string>& form, httplib::Response& response) {
  auto token = form.find("refresh_token");
  std::lock_guard guard(state.mutex);
  ++state.counts["/oauth/token:refresh_token"];
  // A refusal wins over every other check. count defaults to 1: count 2 stores 1 and refuses,
  // count 1 clears it after refusing, and count 0 or below is never decremented, so it refuses
  // every request.
  if (state.refusal) {
    Json refusal = *state.refusal;
    int count = refusal.value("count", 1);
    if (count > 0 && --count == 0) state.refusal.reset();
    else if (count > 0) (*state.refusal)["count"] = count;
    replyJSON(response, refusal.value("status", 403), oauthError(refusal.value("error", "invalid_grant"), "refused"));
    return;
  }
  // The unknown-token check comes before the client check, so a bad token with a bad client gets
  // 403 rather than 401.
  if (token == form.end() || !state.refreshTokens.count(token->second)) {
    replyJSON(response, 403, oauthError("invalid_grant", "Unknown or invalid refresh token."));
    return;
  }
  if (form.count("client_id") == 0 || form.at("client_id") != state.clientID) {
    replyJSON(response, 401, oauthError("invalid_client", "Unknown client"));
    return;
  }
  // The refresh token is not consumed and stays valid. Any new refresh token is added beside it.
  User user = state.refreshTokens[token->second];
  replyJSON(response, 200,
            issueTokens(state, user, state.refreshReplyCarriesRefreshToken, state.refreshReplyCarriesIDToken));
}

}  // namespace

void installIdentityRoutes(httplib::Server& server, State& state) {
  server.Get("/authorize", [&state](const httplib::Request& request, httplib::Response& response) {
    authorize(state, request, response);
  });
  // The handlers hold `state` by reference, so it must outlive the server.
  server.Post("/oauth/token", [&state](const httplib::Request& request, httplib::Response& response) {
    if (scriptedFailure(state, "/oauth/token", response)) return;
    auto form = parseForm(request.body);
    {
      std::lock_guard guard(state.mutex);
      Json recorded = Json::object();
      for (const auto& [name, value] : form) recorded[name] = value;
      // Content-Type and the raw body are kept under "$" keys so a test can see how the form was
      // encoded. Recording happens before dispatch, so unsupported grants are recorded too.
      recorded["$contentType"] = request.get_header_value("Content-Type");
      recorded["$body"] = request.body;
      state.lastTokenForm = recorded;
    }
    // A missing grant_type becomes empty and falls through to the 400 reply.
    std::string grant = form.count("grant_type") ? form.at("grant_type") : "";
    if (grant == "authorization_code") return exchangeCode(state, form, response);
    if (grant == "refresh_token") return refresh(state, form, response);
    replyJSON(response, 400, oauthError("unsupported_grant_type", "unsupported grant type"));
  });
}

}  // namespace fake
