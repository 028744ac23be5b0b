/*
 * Checks the text encodings the sign-in relies on: strict standard base64 decoding, the unpadded
 * URL-safe form, the S256 challenge, form encoding of request bodies, and the mapping from a
 * subject's connection to a sign-in method. Each test is a table of inputs with exact expected
 * outputs.
 */
#include <gtest/gtest.h>

#include "QuorlinAgent/account/Base64URL.h"
#include "QuorlinAgent/account/FormEncoding.h"
#include "QuorlinAgent/account/InteractiveSignIn.h"
#include "QuorlinAgent/account/SignInMethod.h"

using namespace quorlin::account;

namespace {

TEST(Base64Test, DecodesStrictStandardBase64Only) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"Zm9vYg==", "foob"},
      {"Zg=", std::nullopt},
      {"Z===", std::nullopt},
      {"Zg==Zg==", std::nullopt},
      {"Zm9-", std::nullopt},
      {"Zm9 ", std::nullopt},
      {"Z=g=", std::nullopt},
  };
  // Padding is accepted only at the end and only to make the length a multiple of four.
  // URL-alphabet characters and blanks are refused.
  for (const auto& c : cases) EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
}

TEST(Base64Test, URLFormHasNoPaddingAndSafeAlphabet) {
  EXPECT_EQ(base64URLEncode(""), "");
  EXPECT_EQ(base64URLEncode("f"), "Zg");
  EXPECT_EQ(base64URLEncode("fo"), "Zm8");
  EXPECT_EQ(base64URLEncode(std::string("\xfb\xff\xbf", 3)), "-_-_");
  // Three bytes whose encoding uses only the two characters in which the URL alphabet differs from
  // the standard one.
  EXPECT_EQ(base64URLDecode("-_-_"), std::string("\xfb\xff\xbf", 3));
  // A remainder of 1 cannot be padded into base64.
  EXPECT_EQ(base64URLDecode("Zm9vY"), std::nullopt);
}

TEST(PKCETest, ChallengeOfTheRFC7636AppendixBVerifier) {
  // The challenge is unpadded URL-safe base64 of a 32-byte value, hence 43 characters.
  EXPECT_EQ(InteractiveSignIn::codeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// The value encoding itself is the platform's (UrlTest); here the pieces and the body.
TEST(FormEncodingTest, NamesStayValuesAreEncodedPiecesJoinedWithAmpersand) {
  EXPECT_EQ(formEncodeValue("a+b/c=d"), "a%2Bb%2Fc%3Dd");
  EXPECT_EQ(formBody({{"grant_type", "refresh_token"}, {"refresh_token", "r+/="}}),
            "grant_type=refresh_token&refresh_token=r%2B%2F%3D");
  EXPECT_EQ(formEncode({{"a", ""}}), std::vector<std::string>{"a="});
}

TEST(SignInMethodTest, MapsTheConnectionOfTheSubject) {
  struct Case {
    const char* subject;
    const char* method;
  } cases[] = {
      {"google-oauth2|1234", "google"},
      {"auth0|abc", "password"},
      {"apple|x.y", "apple"},
      {"github|9", "other"},
      {"Auth0|abc", "other"},
      {"", "other"},
      {"|", "other"},
      {"auth0", "password"},
      {"|auth0", "password"},
      {"||auth0|x", "password"},
      {"google-oauth2", "google"},
      {"apple|", "apple"},
  };
  // The first non-empty piece between bars decides, with exact case. auth0 means password,
  // google-oauth2 means google, apple means apple, and anything else, or nothing, means other.
  for (const auto& c : cases) EXPECT_EQ(signInMethod(c.subject), c.method) << c.subject;
}

}  // namespace
