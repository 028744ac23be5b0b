/*
 * Checks how token sets are built from a token endpoint reply and written to and read from the
 * stored document, and how each path fails. fromTokenResponse takes the reply text and a fixed
 * now, so expiries can be compared exactly, and throws an Error of kAuthTokensErrorDomain on a bad
 * reply. decodeDocument instead returns an empty optional for any document it rejects. The tests
 * share no state.
 */
#include <gtest/gtest.h>

#include "QuorlinAgent/account/AuthTokens.h"
#include "QuorlinAgent/platform/Error.h"

using namespace quorlin::account;
using quorlin::platform::Date;
using quorlin::platform::Error;

namespace {

// A fixed now, so every expected expiresAt is kNow plus the reply's expires_in.
const Date kNow = Date(std::chrono::seconds(1'800'000'000));

TEST(AuthTokensTest, ReadsATokenReplyWithItsDefaults) {
  auto full = AuthTokens::fromTokenResponse(
      R"({"access_token":"A","id_token":"I","refresh_token":"R","expires_in":86400.5,"token_type":"DPoP","scope":"x"})",
      kNow);
  EXPECT_EQ(full.accessToken, "A");
  EXPECT_EQ(full.idToken, "I");
  EXPECT_EQ(full.refreshToken, "R");
  EXPECT_EQ(full.tokenType, "DPoP");
  // Fractional seconds survive: an expires_in of 86400.5 s becomes 86,400,500 ms after kNow.
  EXPECT_EQ(full.expiresAt, kNow + std::chrono::milliseconds(86'400'500));

  // Null id and refresh tokens read as absent. A missing token_type defaults to Bearer and a
  // missing expires_in to 3600 seconds.
  auto bare = AuthTokens::fromTokenResponse(R"({"access_token":"A","id_token":null,"refresh_token":null})", kNow);
  EXPECT_EQ(bare.idToken, std::nullopt);
  EXPECT_EQ(bare.refreshToken, std::nullopt);
  EXPECT_EQ(bare.tokenType, "Bearer");
  EXPECT_EQ(bare.expiresAt, kNow + std::chrono::seconds(3600));
}

// The reply holds tokens: its decoding errors must say nothing of it, since the refresh
// client's reasons reach the diagnostic log.
TEST(AuthTokensTest, DecodingFailuresCarryFixedTextsOnly) {
  const char* replies[] = {
      R"(not json "SECRET-TOKEN")",
      R"(["SECRET-TOKEN"])",
      R"({"refresh_token":"SECRET-TOKEN"})",
      R"({"access_token":null,"refresh_token":"SECRET-TOKEN"})",
      R"({"access_token":"SECRET-TOKEN","expires_in":"3600"})",
      R"({"access_token":"SECRET-TOKEN","id_token":7})",
      R"({"access_token":"SECRET-TOKEN","token_type":true})",
  };
  for (const char* reply : replies) {
    try {
      AuthTokens::fromTokenResponse(reply, kNow);
      ADD_FAILURE() << "parsed " << reply;
    } catch (const Error& error) {
      EXPECT_EQ(error.domain(), kAuthTokensErrorDomain);
      // Each reply plants SECRET-TOKEN somewhere, so finding SECRET in a message would mean reply
      // text reached it.
      EXPECT_EQ(error.message().find("SECRET"), std::string::npos) << error.message();
      EXPECT_FALSE(error.message().empty());
    }
  }
}

TEST(AuthTokensTest, DocumentRoundTripsAndLeavesAbsentTokensOut) {
  AuthTokens tokens{"A", std::nullopt, "R", Date(std::chrono::milliseconds(1'800'000'000'250)), "Bearer"};
  std::string document = tokens.encodeDocument();
  EXPECT_EQ(document.find("idToken"), std::string::npos);
  // expiresAt is written as seconds with a fraction: 1,800,000,000.25 s less the expected
  // 821,692,800.25 leaves 978,307,200 s between the Date's epoch and the document's count.
  EXPECT_NE(document.find(R"("expiresAt":821692800.25)"), std::string::npos) << document;
  EXPECT_EQ(AuthTokens::decodeDocument(document), tokens);
}

TEST(AuthTokensTest, DocumentNeedsItsThreeRequiredMembers) {
  struct Case {
    const char* document;
    bool decodes;
  } cases[] = {
      {R"({"accessToken":"A","expiresAt":1,"tokenType":"Bearer"})", true},
      {R"({"accessToken":"A","expiresAt":1,"tokenType":"Bearer","idToken":null,"other":1})", true},
      {R"({"accessToken":"A","expiresAt":1})", false},
      {R"({"accessToken":"A","expiresAt":"1","tokenType":"Bearer"})", false},
      {R"({"expiresAt":1,"tokenType":"Bearer"})", false},
      {R"({"accessToken":"A","expiresAt":1,"tokenType":"Bearer","refreshToken":5})", false},
      {R"(garbage)", false},
  };
  // Only accessToken, a numeric expiresAt and tokenType are required. Unknown members and a null
  // idToken are tolerated, but an optional token of the wrong type rejects the document.
  for (const auto& c : cases) EXPECT_EQ(AuthTokens::decodeDocument(c.document).has_value(), c.decodes) << c.document;
}

TEST(AuthTokensTest, AbsurdExpiriesAreHeldInRange) {
  // An expires_in of 1e300 seconds is held in range and still lies after kNow, and a hugely
  // negative stored expiry still decodes.
  auto tokens = AuthTokens::fromTokenResponse(R"({"access_token":"A","expires_in":1e300})", kNow);
  EXPECT_GT(tokens.expiresAt, kNow);
  EXPECT_TRUE(AuthTokens::decodeDocument(R"({"accessToken":"A","expiresAt":-1e300,"tokenType":"B"})"));
}

}  // namespace
