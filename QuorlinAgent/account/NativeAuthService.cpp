/*
 * Takes a sign-in from the interactive flow through to storage, then posts the profile from the
 * stored ID token to the web service's sync endpoint. signIn reads the force-chooser flag and
 * clears it, records the sign-in method from the ID token's subject, saves the tokens, announces
 * the change and only then calls pushProfile. pushProfile reads the bearer and the stored tokens
 * back, rather than using the tokens signIn just returned.
 */
#include "QuorlinAgent/account/NativeAuthService.h"

#include "QuorlinAgent/account/AuthAccountEpoch.h"
#include "QuorlinAgent/account/JWTClaims.h"
#include "QuorlinAgent/account/SignInMethod.h"
#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/platform/Text.h"
#include "QuorlinAgent/platform/Url.h"

namespace quorlin::account {

NativeAuthService::NativeAuthService(Collaborators collaborators) : c_(std::move(collaborators)) {}

AuthTokens NativeAuthService::signIn() {
  bool forceChooser = c_.defaults->boolValue(kForceChooserKey);
  AuthTokens tokens = c_.interactive->signIn(forceChooser);
  // The flag is cleared only after the interactive sign-in returns, so if that call throws, the
  // next attempt still forces the chooser.
  c_.defaults->remove(kForceChooserKey);
  if (tokens.idToken) {
    // The method is recorded only when the ID token has both a string sub and a string email;
    // otherwise the previous value stays.
    if (auto claims = profileClaims(*tokens.idToken))
      c_.defaults->set(kLastSignInMethodKey, signInMethod(claims->at("sub")));
  }
  // The tokens are saved before the change is announced and before pushProfile, which reads them
  // back from the store.
  c_.store->save(tokens);
  c_.postAuthChanged();
  pushProfile();
  return tokens;
}

std::optional<std::map<std::string, std::string>> NativeAuthService::profileClaims(const std::string& idToken) {
  auto payload = decodeJWTClaims(idToken);
  if (!payload) return std::nullopt;
  auto sub = payload->find("sub");
  if (sub == payload->end() || !sub->is_string()) return std::nullopt;
  auto email = payload->find("email");
  if (email == payload->end() || !email->is_string()) return std::nullopt;
  std::map<std::string, std::string> claims{{"sub", sub->get<std::string>()}, {"email", email->get<std::string>()}};
  for (const char* optional : {"name", "picture"}) {
    auto it = payload->find(optional);
    if (it != payload->end() && it->is_string()) claims[optional] = it->get<std::string>();
  }
  return claims;
}

void NativeAuthService::pushProfile() {
  // A missing bearer and a stored ID token without usable claims both log this same line.
  const std::string skipped = "auth0-sync skipped: no usable token / id_token profile";
  std::optional<std::string> token = c_.bearer();
  if (!token) {
    c_.log(skipped);
    return;
  }
  auto stored = c_.store->load();
  std::optional<std::map<std::string, std::string>> claims;
  if (stored && stored->idToken) claims = profileClaims(*stored->idToken);
  if (!claims) {
    c_.log(skipped);
    return;
  }

  platform::Json user = platform::Json::object();
  // The body is {"user":{...}} with exactly the keys profileClaims found, for example only sub and
  // email when name and picture are missing or not strings.
  for (const auto& [name, value] : *claims) user[name] = value;
  platform::HttpRequest request;
  request.method = "POST";
  request.url = platform::joinedURL(c_.gravellionBase, "/api/auth/auth0-sync");
  request.timeout = std::chrono::seconds(60);
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + *token}};
  request.body = platform::writeJson({{"user", user}});

  platform::HttpResponse response;
  try {
    // A transport failure is logged and swallowed. A non-2xx reply is not treated as an error
    // here; its status and at most 160 characters of its body are logged.
    response = c_.send(request);
  } catch (const std::exception& error) {
    c_.log(std::string("auth0-sync error: ") + error.what());
    return;
  }
  c_.log("auth0-sync -> " + std::to_string(response.status) + " " +
         platform::prefixCharacters(platform::bodyText(response.body), 160));
}

}  // namespace quorlin::account
