#include <gtest/gtest.h>

#include "QuorlinAgent/account/Base64URL.h"
#include "QuorlinAgent/account/FormEncoding.h"
#include "QuorlinAgent/account/InteractiveSignIn.h"
#include "QuorlinAgent/account/SHA256.h"
#include "QuorlinAgent/account/SignInMethod.h"
#include "QuorlinAgent/account/TextPrefix.h"

using namespace quorlin::account;

namespace {

TEST(Base64Test, DecodesStrictStandardBase64Only) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},           {"Zg==", "f"},       {"Zm8=", "fo"},     {"Zm9v", "foo"},   {"Zm9vYmFy", "foobar"},
      {"Zm9vYg==", "foob"}, {"Zg=", std::nullopt}, {"Z===", std::nullopt}, {"Zg==Zg==", std::nullopt},
      {"Zm9-", std::nullopt}, {"Zm9 ", std::nullopt}, {"Z=g=", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
}

TEST(Base64Test, URLFormHasNoPaddingAndSafeAlphabet) {
  EXPECT_EQ(base64URLEncode(""), "");
  EXPECT_EQ(base64URLEncode("f"), "Zg");
  EXPECT_EQ(base64URLEncode("fo"), "Zm8");
  EXPECT_EQ(base64URLEncode(std::string("\xfb\xff\xbf", 3)), "-_-_");
  EXPECT_EQ(base64URLDecode("-_-_"), std::string("\xfb\xff\xbf", 3));
  // A remainder of 1 cannot be padded into base64.
  EXPECT_EQ(base64URLDecode("Zm9vY"), std::nullopt);
}

TEST(SHA256Test, HexOfKnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex(std::string(1000, 'a')).size(), 64u);
}

TEST(PKCETest, ChallengeOfTheRFC7636AppendixBVerifier) {
  EXPECT_EQ(InteractiveSignIn::codeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(FormEncodingTest, EscapesEverythingButAlphanumericsAndUnreserved) {
  EXPECT_EQ(formEncodeValue("a+b/c=d"), "a%2Bb%2Fc%3Dd");
  EXPECT_EQ(formEncodeValue("quorlin://callback"), "quorlin%3A%2F%2Fcallback");
  EXPECT_EQ(formEncodeValue("x y&z"), "x%20y%26z");
  EXPECT_EQ(formEncodeValue("A-Z.a_z~09"), "A-Z.a_z~09");
  EXPECT_EQ(formEncodeValue("caf\xc3\xa9"), "caf\xc3\xa9");      // a non-ASCII letter stays
  EXPECT_EQ(formEncodeValue("\xe2\x80\x99"), "%E2%80%99");        // punctuation does not
  EXPECT_EQ(formEncodeValue(std::string("\xff", 1)), "%FF");      // nor a stray byte
  EXPECT_EQ(formBody({{"grant_type", "refresh_token"}, {"refresh_token", "r+/="}}),
            "grant_type=refresh_token&refresh_token=r%2B%2F%3D");
  EXPECT_EQ(formEncode({{"a", ""}}), std::vector<std::string>{"a="});
}

TEST(TextPrefixTest, CountsUserPerceivedCharacters) {
  EXPECT_EQ(prefixCharacters("abcdef", 3), "abc");
  EXPECT_EQ(prefixCharacters("ab", 160), "ab");
  EXPECT_EQ(prefixCharacters("e\xcc\x81" "fg", 2), "e\xcc\x81" "f");  // e + combining acute is one
  EXPECT_EQ(prefixCharacters("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(prefixCharacters("a\r\nb", 2), "a\r\n");
  EXPECT_EQ(prefixCharacters(std::string(300, 'x'), 160).size(), 160u);
  EXPECT_EQ(bodyText(std::string("\xff", 1)), "");
}

TEST(SignInMethodTest, MapsTheConnectionOfTheSubject) {
  struct Case {
    const char* subject;
    const char* method;
  } cases[] = {
      {"google-oauth2|1234", "google"}, {"auth0|abc", "password"}, {"apple|x.y", "apple"},
      {"github|9", "other"},           {"Auth0|abc", "other"},    {"", "other"},
      {"|", "other"},                  {"auth0", "password"},     {"|auth0", "password"},
      {"||auth0|x", "password"},       {"google-oauth2", "google"}, {"apple|", "apple"},
  };
  for (const auto& c : cases) EXPECT_EQ(signInMethod(c.subject), c.method) << c.subject;
}

}  // namespace
