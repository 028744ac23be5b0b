/*
 * Helpers shared by the account tests. They build unsigned tokens and token sets for a subject,
 * point the environment at a running fake-services process, wait until earlier cross-process
 * notices have been delivered, and make dates that survive storage unchanged. Nothing here holds
 * state between calls; each helper reads the fake's state or the clock afresh.
 */
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>

#include "QuorlinAgent/account/Base64URL.h"

namespace quorlin::account_test {

std::string makeJWT(const Json& claims) {
  // A fixed "none" header, the claims as the payload, and the literal ".sig" as a third part that
  // is no signature.
  return account::base64URLEncode(R"({"alg":"none"})") + "." + account::base64URLEncode(claims.dump()) + ".sig";
}

account::AuthTokens tokensFor(const std::string& sub, platform::Date expiresAt,
                              std::optional<std::string> refreshToken) {
  account::AuthTokens tokens;
  // The "exp" claim is a fixed 1; the set's real expiry is expiresAt, set below. The "-sub" suffix
  // is part of the access token text.
  tokens.accessToken = makeJWT({{"sub", sub}, {"iss", "https://id.example/"}, {"aud", "api"}, {"exp", 1}}) + "-" + sub;
  tokens.idToken = makeJWT({{"sub", sub}, {"email", sub + "@example.com"}});
  tokens.refreshToken = std::move(refreshToken);
  tokens.expiresAt = expiresAt;
  return tokens;
}

// A key the fake has never counted reads as 0, not as an error.
int FakeServices::count(const std::string& key) { return state()["counts"].value(key, 0); }

void FakeServices::configure(TemporaryHome& home) {
  // One state read supplies the client, audience and claim namespace; both the identity and the
  // web bases point at this one fake.
  Json s = state();
  home.setEnvironment("QUORLIN_IDENTITY_BASE", base());
  home.setEnvironment("QUORLIN_GRAVELLION_BASE", base());
  home.setEnvironment("QUORLIN_OAUTH_CLIENT_ID", s["clientID"].get<std::string>());
  home.setEnvironment("QUORLIN_OAUTH_AUDIENCE", s["audience"].get<std::string>());
  home.setEnvironment("QUORLIN_ADMIN_CLAIM_NAMESPACE", s["adminClaimNamespace"].get<std::string>());
}

void flushNotifications(platform::CrossProcessNotifications& centre) {
  // The flag is shared-owned by the observer, so the observer never points into this call's frame.
  auto seen = std::make_shared<std::atomic<bool>>(false);
  auto subscription = centre.observe("com.quorlin.test.flush", [seen] { *seen = true; });
  centre.post("com.quorlin.test.flush");
  // Relies on in-order delivery: once the marker is seen, every notice posted before it has
  // arrived.
  EXPECT_TRUE(eventually([&] { return seen->load(); }));
}

platform::Date inSeconds(double seconds) {
  // Whole milliseconds, as a stored document keeps them exactly.
  return std::chrono::floor<std::chrono::milliseconds>(
      platform::systemNow() +
      std::chrono::duration_cast<platform::Date::duration>(std::chrono::duration<double>(seconds)));
}

}  // namespace quorlin::account_test
