/*
 * Sends one refresh-token grant as a form-encoded POST and turns every result into an outcome
 * value rather than an exception. Missing inputs, a disallowed base and transport throws end
 * before any reply is read. A 200 reply is decoded after tokens it omits are filled in from the
 * current set. Any other status goes to classifyFailure, where only a 4xx carrying one of the
 * listed error codes counts as a refusal needing a new sign-in; everything else is left for a
 * later retry.
 */
#include "QuorlinAgent/account/AuthRefreshClient.h"

#include <array>

#include "QuorlinAgent/account/FormEncoding.h"
#include "QuorlinAgent/platform/Config.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/platform/Text.h"
#include "QuorlinAgent/platform/Url.h"

namespace quorlin::account {
namespace {

using platform::Json;

// A 4xx reply whose "error" is one of these is rejected; the same code with a 5xx status is
// transient.
constexpr std::array<const char*, 4> kRefusingCodes = {"invalid_grant", "invalid_client", "unauthorized_client",
                                                       "access_denied"};

// The identity service may leave the refresh and identity tokens out of a refresh reply; the
// current ones stay valid then. A member present as null counts as present.
std::string fillInMissingTokens(const std::string& body, const AuthTokens& current) {
  // A body that is not a JSON object goes on unchanged, so fromTokenResponse reports the decode
  // failure.
  auto object = platform::readJsonObject(body);
  if (!object) return body;
  // If the reply holds only an access token and expiry while the current set holds refresh token R
  // and identity token I, the document passed on gains both R and I.
  if (!object->contains("refresh_token") && current.refreshToken) (*object)["refresh_token"] = *current.refreshToken;
  if (!object->contains("id_token") && current.idToken) (*object)["id_token"] = *current.idToken;
  try {
    return platform::writeJson(*object);
  } catch (const std::exception&) {
    // A serialisation failure falls back to the raw reply.
    return body;
  }
}

AuthRefreshOutcome classifyFailure(const platform::HttpResponse& response) {
  std::string text = platform::bodyText(response.body);
  std::optional<std::string> code;
  if (auto object = platform::readJsonObject(response.body)) {
    if (auto it = object->find("error"); it != object->end() && it->is_string()) code = it->get<std::string>();
  }
  std::string status = std::to_string(response.status);
  // Example: 400 with "error":"invalid_grant" is rejected with the status, code and the first 160
  // characters of the body. 400 with another code, or 503 with invalid_grant, is transient.
  bool clientError = response.status >= 400 && response.status <= 499;
  if (code && clientError) {
    for (const char* refusing : kRefusingCodes) {
      if (*code == refusing)
        return AuthRefreshOutcome::rejected("auth0 " + status + " " + *code + ": " +
                                            platform::prefixCharacters(text, 160));
    }
  }
  return AuthRefreshOutcome::transient("auth0 " + status + ": " + platform::prefixCharacters(text, 160));
}

}  // namespace

AuthRefreshClient::AuthRefreshClient(std::string identityBase, std::string clientID, platform::SendFunction transport,
                                     platform::Now now)
    : identityBase_(std::move(identityBase)),
      clientID_(std::move(clientID)),
      transport_(std::move(transport)),
      now_(std::move(now)) {}

AuthRefreshOutcome AuthRefreshClient::refresh(const AuthTokens& current) const {
  // With no refresh token there is nothing to retry with, so this is a refusal and no request is
  // sent.
  if (!current.refreshToken || current.refreshToken->empty())
    return AuthRefreshOutcome::rejected("no refresh token stored (signed in before offline_access?)");
  // The refresh token goes only to an https service (or loopback in tests).
  if (!platform::Config::isAllowedBase(identityBase_))
    return AuthRefreshOutcome::transient("bad token URL for domain " + identityBase_);

  platform::HttpRequest request;
  request.method = "POST";
  request.url = platform::joinedURL(identityBase_, "/oauth/token");
  request.timeout = std::chrono::seconds(60);
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body =
      formBody({{"grant_type", "refresh_token"}, {"client_id", clientID_}, {"refresh_token", *current.refreshToken}});

  platform::HttpResponse response;
  try {
    // A throwing transport is a passing failure carrying the exception's text.
    response = transport_(request);
  } catch (const std::exception& error) {
    return AuthRefreshOutcome::transient(std::string("transport: ") + error.what());
  }
  // Any status other than 200, including other 2xx, is classified as a failure.
  if (response.status != 200) return classifyFailure(response);

  try {
    return AuthRefreshOutcome::refreshed(
        AuthTokens::fromTokenResponse(fillInMissingTokens(response.body, current), now_()));
  } catch (const std::exception& error) {
    // The error's text is fixed and carries nothing of the reply, which holds tokens.
    return AuthRefreshOutcome::transient(std::string("undecodable 200 body: ") + error.what());
  }
}

}  // namespace quorlin::account
