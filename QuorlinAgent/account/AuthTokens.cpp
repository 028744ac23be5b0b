#include "QuorlinAgent/account/AuthTokens.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Json.h"

namespace quorlin::account {
namespace {

using platform::Json;

// 2001-01-01T00:00:00Z in seconds since 1970.
constexpr double kReferenceDateOffset = 978307200.0;

platform::Error replyError(int code, const char* description) {
  return platform::Error(kAuthTokensErrorDomain, code, description);
}

// An optional text member: absent or null is nothing; another type is a decoding failure.
bool optionalText(const Json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Dates are held in nanoseconds: keep read values far inside that range (±146 years around
// 1970 and now), so that an absurd number in a reply or document cannot overflow.
double clampSeconds(double seconds) { return std::clamp(seconds, -4.0e9, 4.0e9); }

}  // namespace

// Whole seconds and their fraction are converted apart, so that the double keeps every
// microsecond of a present-day date; reading rounds to the microsecond, so a written date
// reads back the same at that precision.
double secondsSinceReferenceDate(platform::Date date) {
  auto since1970 = date.time_since_epoch();
  auto whole = std::chrono::floor<std::chrono::seconds>(since1970);
  double fraction = std::chrono::duration<double>(since1970 - whole).count();
  return static_cast<double>(whole.count() - static_cast<long long>(kReferenceDateOffset)) + fraction;
}

platform::Date dateFromReferenceSeconds(double seconds) {
  seconds = clampSeconds(seconds);
  double whole = std::floor(seconds);
  auto micros = std::llround((seconds - whole) * 1e6);
  return platform::Date(
      std::chrono::seconds(static_cast<long long>(whole) + static_cast<long long>(kReferenceDateOffset)) +
      std::chrono::microseconds(micros));
}

AuthTokens AuthTokens::fromTokenResponse(std::string_view body, platform::Date now) {
  auto object = platform::readJsonObject(body);
  if (!object) throw replyError(1, "The token reply is not a JSON object.");

  auto access = object->find("access_token");
  if (access == object->end() || !access->is_string())
    throw replyError(2, "The token reply has no text \"access_token\".");

  AuthTokens tokens;
  tokens.accessToken = access->get<std::string>();
  std::optional<std::string> tokenType;
  if (!optionalText(*object, "id_token", tokens.idToken) ||
      !optionalText(*object, "refresh_token", tokens.refreshToken) || !optionalText(*object, "token_type", tokenType))
    throw replyError(3, "The token reply has a member of the wrong type.");

  double expiresIn = 3600;
  if (auto it = object->find("expires_in"); it != object->end() && !it->is_null()) {
    if (!it->is_number() || !std::isfinite(it->get<double>()))
      throw replyError(3, "The token reply has a member of the wrong type.");
    expiresIn = clampSeconds(it->get<double>());
  }
  // At the microsecond, the precision the stored document keeps, so that a set reads back equal.
  tokens.expiresAt = std::chrono::round<std::chrono::microseconds>(
      now + std::chrono::duration_cast<platform::Date::duration>(std::chrono::duration<double>(expiresIn)));
  tokens.tokenType = tokenType.value_or("Bearer");
  return tokens;
}

std::string AuthTokens::encodeDocument() const {
  Json document = Json::object();
  document["accessToken"] = accessToken;
  if (idToken) document["idToken"] = *idToken;
  if (refreshToken) document["refreshToken"] = *refreshToken;
  document["expiresAt"] = secondsSinceReferenceDate(expiresAt);
  document["tokenType"] = tokenType;
  return platform::writeJson(document);
}

std::optional<AuthTokens> AuthTokens::decodeDocument(std::string_view text) {
  auto document = platform::readJsonObject(text);
  if (!document) return std::nullopt;
  auto access = document->find("accessToken");
  auto expires = document->find("expiresAt");
  auto type = document->find("tokenType");
  if (access == document->end() || !access->is_string()) return std::nullopt;
  if (expires == document->end() || !expires->is_number()) return std::nullopt;
  if (type == document->end() || !type->is_string()) return std::nullopt;

  AuthTokens tokens;
  tokens.accessToken = access->get<std::string>();
  tokens.expiresAt = dateFromReferenceSeconds(expires->get<double>());
  tokens.tokenType = type->get<std::string>();
  if (!optionalText(*document, "idToken", tokens.idToken) ||
      !optionalText(*document, "refreshToken", tokens.refreshToken))
    return std::nullopt;
  return tokens;
}

}  // namespace quorlin::account
