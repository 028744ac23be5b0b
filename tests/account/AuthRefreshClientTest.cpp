/*
 * Checks AuthRefreshClient::refresh: the refresh-token grant it POSTs, how it merges a reply into
 * the current tokens, and how it sorts replies into refreshed, rejected and transient outcomes
 * with a reason. Exchange builds a client for each run that records every request and returns one
 * scripted response, or throws an HTTP-domain error, with the clock fixed at kNow so expiry times
 * are exact.
 */
#include <gtest/gtest.h>

#include "QuorlinAgent/account/AuthRefreshClient.h"
#include "QuorlinAgent/account/FormEncoding.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/HttpClient.h"
#include "QuorlinAgent/platform/Json.h"
#include "TestSupport.h"

using namespace quorlin::account;
using namespace quorlin::account_test;
using quorlin::platform::Date;
using quorlin::platform::HttpRequest;
using quorlin::platform::HttpResponse;
using Kind = AuthRefreshOutcome::Kind;

namespace {

// Fixed clock: a reply with expires_in 60 expires at kNow + 60 s.
const Date kNow = Date(std::chrono::seconds(1'800'000'000));

AuthTokens current() {
  AuthTokens tokens;
  tokens.accessToken = "old-access";
  tokens.idToken = "old-id";
  // Holds characters the form encoding must escape, checked in the request body.
  tokens.refreshToken = "r+/=tok en";
  tokens.expiresAt = kNow;
  return tokens;
}

struct Exchange {
  std::vector<HttpRequest> requests;
  HttpResponse response;
  bool failTransport = false;

  AuthRefreshOutcome run(const AuthTokens& tokens, const std::string& base = "https://id.example") {
    AuthRefreshClient client(
        base, "CLIENT",
        [this](const HttpRequest& request) {
          requests.push_back(request);
          if (failTransport)
            throw quorlin::platform::Error(quorlin::platform::kHttpErrorDomain, 7, "Couldn't connect to server");
          return response;
        },
        [] { return kNow; });
    return client.refresh(tokens);
  }
};

TEST(AuthRefreshClientTest, SendsTheRefreshGrantAsAnEncodedForm) {
  Exchange exchange;
  exchange.response = {200, {}, R"({"access_token":"new","expires_in":60})"};
  // The base ends with a slash, yet the URL below has a single slash before oauth/token.
  exchange.run(current(), "https://id.example/");
  ASSERT_EQ(exchange.requests.size(), 1u);
  const auto& request = exchange.requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://id.example/oauth/token");
  EXPECT_EQ(request.timeout, std::chrono::seconds(60));
  EXPECT_EQ(request.headers, (decltype(request.headers){{"Content-Type", "application/x-www-form-urlencoded"}}));
  // The space in the refresh token is sent as %20, not +, and the other reserved characters are
  // percent-escaped too.
  EXPECT_EQ(request.body, "grant_type=refresh_token&client_id=CLIENT&refresh_token=r%2B%2F%3Dtok%20en");
}

TEST(AuthRefreshClientTest, KeepsTheTokensARefreshReplyLeavesOut) {
  Exchange exchange;
  exchange.response = {200, {}, R"({"access_token":"new","expires_in":60})"};
  auto outcome = exchange.run(current());
  ASSERT_EQ(outcome.kind, Kind::refreshed);
  EXPECT_EQ(outcome.tokens->accessToken, "new");
  // A field the reply leaves out keeps its current value.
  EXPECT_EQ(outcome.tokens->refreshToken, "r+/=tok en");
  EXPECT_EQ(outcome.tokens->idToken, "old-id");
  EXPECT_EQ(outcome.tokens->expiresAt, kNow + std::chrono::seconds(60));

  exchange.response = {200, {}, R"({"access_token":"new","refresh_token":null,"id_token":"new-id"})"};
  outcome = exchange.run(current());
  ASSERT_EQ(outcome.kind, Kind::refreshed);
  EXPECT_EQ(outcome.tokens->refreshToken, std::nullopt);  // present as null: not replaced
  EXPECT_EQ(outcome.tokens->idToken, "new-id");
}

TEST(AuthRefreshClientTest, SortsRepliesIntoOutcomes) {
  // A body over 300 characters long; its reason keeps only the first 160 characters.
  std::string longBody = R"({"error":"server_error","pad":")" + std::string(300, 'x') + "\"}";
  struct Case {
    int status;
    std::string body;
    Kind kind;
    std::string reason;
  } cases[] = {
      {400, R"({"error":"invalid_grant"})", Kind::rejected, R"(auth0 400 invalid_grant: {"error":"invalid_grant"})"},
      {403, R"({"error":"access_denied"})", Kind::rejected, R"(auth0 403 access_denied: {"error":"access_denied"})"},
      {401, R"({"error":"invalid_client"})", Kind::rejected, R"(auth0 401 invalid_client: {"error":"invalid_client"})"},
      {400, R"({"error":"unauthorized_client"})", Kind::rejected,
       R"(auth0 400 unauthorized_client: {"error":"unauthorized_client"})"},
      {400, R"({"error":"invalid_request"})", Kind::transient, R"(auth0 400: {"error":"invalid_request"})"},
      {503, R"({"error":"invalid_grant"})", Kind::transient, R"(auth0 503: {"error":"invalid_grant"})"},
      {401, "Unauthorized", Kind::transient, "auth0 401: Unauthorized"},
      {302, "", Kind::transient, "auth0 302: "},
      {500, longBody, Kind::transient, "auth0 500: " + longBody.substr(0, 160)},
      {400, std::string("\xff\xfe", 2), Kind::transient, "auth0 400: "},
      {200, R"({"token":"x"})", Kind::transient, "undecodable 200 body: The token reply has no text \"access_token\"."},
  };
  // In this table a 400, 401 or 403 whose JSON error is invalid_grant, access_denied,
  // invalid_client or unauthorized_client is rejected and its reason names the error;
  // invalid_request, a 503, a non-JSON 401, a redirect and a 200 without access_token are
  // transient. The two-byte body leaves nothing after the status.
  for (const auto& c : cases) {
    Exchange exchange;
    exchange.response = {c.status, {}, c.body};
    auto outcome = exchange.run(current());
    EXPECT_EQ(outcome.kind, c.kind) << c.status << " " << c.body;
    EXPECT_EQ(outcome.reason, c.reason);
  }
}

TEST(AuthRefreshClientTest, FailsWithoutARequestWhereNoneCanBeMade) {
  Exchange exchange;
  auto noRefresh = current();
  noRefresh.refreshToken.reset();
  auto outcome = exchange.run(noRefresh);
  // Without a refresh token, or with an empty one, the outcome is rejected and, as the empty
  // request list below shows, nothing is sent.
  EXPECT_EQ(outcome.kind, Kind::rejected);
  EXPECT_EQ(outcome.reason, "no refresh token stored (signed in before offline_access?)");
  noRefresh.refreshToken = "";
  EXPECT_EQ(exchange.run(noRefresh).kind, Kind::rejected);

  // The refresh token never travels in clear text to a non-loopback host.
  outcome = exchange.run(current(), "http://id.example");
  // A plain http base that is not loopback is refused as transient, again without a request.
  EXPECT_EQ(outcome.kind, Kind::transient);
  EXPECT_EQ(outcome.reason, "bad token URL for domain http://id.example");
  EXPECT_TRUE(exchange.requests.empty());
}

TEST(AuthRefreshClientTest, TransportFailureIsTransient) {
  Exchange exchange;
  exchange.failTransport = true;
  auto outcome = exchange.run(current());
  // A thrown transport error becomes transient, its message prefixed with transport:.
  EXPECT_EQ(outcome.kind, Kind::transient);
  EXPECT_EQ(outcome.reason, "transport: Couldn't connect to server");
}

}  // namespace
