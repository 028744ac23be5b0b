/*
 * Checks that JWT claims are decoded only when a token has exactly three non-empty dot-separated
 * pieces and its middle piece is base64url text holding a JSON object. It also checks that the
 * subject is returned only as a non-empty string. The diagnostic line must separate a token with
 * no JWT shape, one that fails to decode, and one that decodes, writing "?" for any of iss, aud or
 * exp that is absent.
 */
#include <gtest/gtest.h>

#include "QuorlinAgent/account/Base64URL.h"
#include "QuorlinAgent/account/JWTClaims.h"
#include "TestSupport.h"

using namespace quorlin::account;
using quorlin::account_test::LogCapture;
using quorlin::account_test::makeJWT;
using quorlin::platform::Json;

namespace {

// Encodes raw JSON text as one base64url piece, so a case can set the payload exactly, including
// text that is not JSON or not an object.
std::string piece(const std::string& json) { return base64URLEncode(json); }

TEST(JWTClaimsTest, DecodesOnlyThreeNonEmptyPiecesWithAnObjectPayload) {
  std::string payload = piece(R"({"sub":"auth0|1"})");
  struct Case {
    std::string token;
    bool decodes;
  } cases[] = {
      {"h." + payload + ".s", true},
      {"h." + payload + ".s.", true},   // the empty piece after the last dot is dropped
      {".h.." + payload + ".s", true},  // so are empty pieces anywhere
      {"h." + payload, false},          // one dot
      {"h..s", false},                  // empty payload
      {"a.b.c.d.e", false},             // five pieces (an encrypted token)
      {"h." + piece("[1,2]") + ".s", false},
      {"h." + piece("\"text\"") + ".s", false},
      {"h." + piece("{not json") + ".s", false},
      {"h.Zm9vY.s", false},  // remainder 1 cannot be padded
      {"h.e30*.s", false},   // not base64
      {"", false},
  };
  // Streaming the token makes a failing row name itself, since the cases share one assertion.
  for (const auto& c : cases) EXPECT_EQ(decodeJWTClaims(c.token).has_value(), c.decodes) << c.token;
}

TEST(JWTClaimsTest, SubjectIsANonEmptyString) {
  EXPECT_EQ(jwtSubject(makeJWT({{"sub", "auth0|1"}})), "auth0|1");
  EXPECT_EQ(jwtSubject(makeJWT({{"sub", 42}})), std::nullopt);
  EXPECT_EQ(jwtSubject(makeJWT({{"sub", ""}})), std::nullopt);
  EXPECT_EQ(jwtSubject(makeJWT({{"email", "a@b"}})), std::nullopt);
  // A string with no dots is not a JWT, so there is no subject rather than an error.
  EXPECT_EQ(jwtSubject("opaque-token"), std::nullopt);
}

TEST(JWTClaimsTest, DiagnosticLineTellsTheKindsApart) {
  LogCapture log;
  logTokenClaims("opaque", log.function());
  // This has three pieces, so it is a JWT in shape, but "e30*" fails base64 decoding; that is why
  // the line says undecodable and not "not a JWT".
  logTokenClaims("h.e30*.s", log.function());
  logTokenClaims(makeJWT({{"iss", "https://id.example/"}, {"aud", "api"}, {"exp", 1700000000}}), log.function());
  logTokenClaims(makeJWT({{"iss", "https://id.example/"}}), log.function());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "token claims: not a JWT",
                             "token claims: undecodable",
                             "token claims iss=https://id.example/ aud=api exp=1700000000",
                             "token claims iss=https://id.example/ aud=? exp=?",
                         }));
}

}  // namespace
