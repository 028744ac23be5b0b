/*
 * Tests the AI-list web client against a RecordingSend that records each request and returns a
 * canned answer. Each of the client's three operations posts its JSON argument to its own path
 * under the base address, with a bearer token, JSON headers and a 60-second timeout, and returns
 * the parsed answer as it came. An HTTP error or an unusable answer surfaces as the attachment
 * client's Failure. A missing sign-in raises an Error before anything is sent.
 */
#include <gtest/gtest.h>

#include "GravellionWebTestSupport.h"
#include "QuorlinAgent/gravellion/GravellionAIListClient.h"
#include "QuorlinAgent/mcp/MCPRequestContext.h"

using namespace quorlin::mcp;
using namespace quorlin::gravellion;
using gravellion_test::RecordingSend;
using quorlin::platform::Error;
using quorlin::platform::Json;

namespace {

// The token is captured by value, so the provider lambda stays valid after this helper returns and
// yields the same token on every call.
GravellionAIListClient clientWith(RecordingSend& send, const std::optional<std::string>& token = "tok") {
  return GravellionAIListClient(
      "https://gravellion.test", [token] { return token; }, send.function());
}

TEST(GravellionAIListClient, EachCallPostsItsPathAndReturnsTheAnswerUnchanged) {
  using Operation = Json (GravellionAIListClient::*)(const Json&) const;
  const std::pair<Operation, const char*> operations[] = {
      {&GravellionAIListClient::search, "/api/agent/ai-lists/search"},
      {&GravellionAIListClient::get, "/api/agent/ai-lists/get"},
      {&GravellionAIListClient::record, "/api/agent/ai-lists/record"},
  };
  for (auto [operation, path] : operations) {
    SCOPED_TRACE(path);
    RecordingSend send;
    send.answer(200, R"({"lists":[{"id":3}]})");
    // The `.*` call runs the chosen operation on a temporary client, and its result must equal the
    // canned answer member for member.
    EXPECT_EQ((clientWith(send).*operation)(Json{{"query", "x"}}), Json::parse(R"({"lists":[{"id":3}]})"));
    EXPECT_EQ(send.requests[0].url, std::string("https://gravellion.test") + path);
    EXPECT_EQ(send.requests[0].timeout, std::chrono::seconds(60));
    EXPECT_EQ(send.header(0, "Authorization"), "Bearer tok");
    EXPECT_EQ(send.header(0, "Accept"), "application/json");
    EXPECT_EQ(send.header(0, "Content-Type"), "application/json");
    EXPECT_EQ(send.body(0), (Json{{"query", "x"}}));
  }
}

TEST(GravellionAIListClient, FailuresAreTheAttachmentClientsFailures) {
  RecordingSend send;
  send.answer(404, "no list 7");
  try {
    clientWith(send).get(Json{{"id", 7}});
    FAIL();
  } catch (const GravellionAttachmentClient::Failure& failure) {
    EXPECT_EQ(failure.step(), "POST /api/agent/ai-lists/get");
    EXPECT_EQ(failure.status(), 404);
    EXPECT_EQ(failure.body(), "no list 7");
  }
  // An answer that parses but is an array still fails: status 200 is kept and the body is replaced
  // by a fixed text.
  send.answer(200, "[]");
  try {
    clientWith(send).search(Json::object());
    FAIL();
  } catch (const GravellionAttachmentClient::Failure& failure) {
    EXPECT_EQ(failure.status(), 200);
    EXPECT_EQ(failure.body(), "the answer was not JSON");
  }
}

TEST(GravellionAIListClient, SignedOutSendsNothing) {
  RecordingSend send;
  try {
    clientWith(send, "").record(Json::object());
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Sign in through Quorlin before using this tool.");
  }
  // No request is recorded, so the token check runs before the send.
  EXPECT_TRUE(send.requests.empty());
}

}  // namespace
