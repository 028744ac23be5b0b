/*
 * Splits a compact token on dots, keeps only the non-empty pieces and reads the middle one as
 * base64url-encoded JSON. decodeJWTClaims, jwtSubject and logTokenClaims all go through the same
 * two helpers, so a token counts as readable only when exactly three non-empty pieces remain.
 */
#include "QuorlinAgent/account/JWTClaims.h"

#include <vector>

#include "QuorlinAgent/platform/Base64.h"
#include "QuorlinAgent/platform/Json.h"

namespace quorlin::account {
namespace {

// Empty pieces are dropped rather than counted, so "a..b.c" yields a, b and c (three pieces) and
// "a.b." yields two. The loop runs while start <= size so that the text after the last dot is
// still examined.
std::vector<std::string_view> nonEmptyPieces(std::string_view token) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= token.size()) {
    std::size_t dot = token.find('.', start);
    std::size_t end = dot == std::string_view::npos ? token.size() : dot;
    if (end > start) pieces.push_back(token.substr(start, end - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return pieces;
}

// Nothing when the piece is not valid base64url or the decoded bytes are not read as a JSON
// object.
std::optional<platform::Json> decodePayload(std::string_view piece) {
  auto bytes = platform::base64URLDecode(piece);
  if (!bytes) return std::nullopt;
  return platform::readJsonObject(*bytes);
}

// A string claim is shown as its bare text and any other present value as its JSON text, so a
// numeric exp of 42 prints as 42 and an array aud prints as ["a","b"]; a missing or null claim
// prints as "?".
std::string claimText(const platform::Json& payload, const char* name) {
  auto it = payload.find(name);
  if (it == payload.end() || it->is_null()) return "?";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace

std::optional<platform::Json> decodeJWTClaims(std::string_view token) {
  auto pieces = nonEmptyPieces(token);
  if (pieces.size() != 3) return std::nullopt;
  return decodePayload(pieces[1]);
}

std::optional<std::string> jwtSubject(std::string_view token) {
  auto claims = decodeJWTClaims(token);
  if (!claims) return std::nullopt;
  auto it = claims->find("sub");
  if (it == claims->end() || !it->is_string()) return std::nullopt;
  std::string subject = it->get<std::string>();
  // An empty "sub" string counts as no subject.
  if (subject.empty()) return std::nullopt;
  return subject;
}

void logTokenClaims(std::string_view token, const platform::LogFunction& log) {
  // Returns before any parsing when there is no log sink.
  if (!log) return;
  auto pieces = nonEmptyPieces(token);
  if (pieces.size() != 3) {
    log("token claims: not a JWT");
    return;
  }
  auto payload = decodePayload(pieces[1]);
  if (!payload) {
    log("token claims: undecodable");
    return;
  }
  log("token claims iss=" + claimText(*payload, "iss") + " aud=" + claimText(*payload, "aud") +
      " exp=" + claimText(*payload, "exp"));
}

}  // namespace quorlin::account
