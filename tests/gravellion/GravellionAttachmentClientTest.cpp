/*
 * Tests the attachment client, which posts a JSON request to a fixed path under its base address
 * with a bearer token from a callback, and returns the reply when it parses as an object. Any
 * other answer becomes a Failure that carries the step, the status and the body. RecordingSend
 * captures each outgoing request and plays back a scripted answer, so only the last test touches a
 * real socket, through a loopback server. The tests cover how failure text is chosen, the headers
 * and timeout each operation uses, and that a sign-in, account, cancellation or insecure-base
 * check stops the call before anything is sent.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "GravellionWebTestSupport.h"
#include "QuorlinAgent/gravellion/GravellionAttachmentClient.h"
#include "QuorlinAgent/gravellion/GravellionToolSupport.h"
#include "QuorlinAgent/mcp/MCPRequestContext.h"
#include "QuorlinAgent/platform/HttpClient.h"
#include "QuorlinAgent/platform/Tasks.h"

using namespace quorlin::mcp;
using namespace quorlin::gravellion;
using gravellion_test::RecordingSend;
using quorlin::mcp::MCPRequestContext::Failure;
using quorlin::platform::Error;
using quorlin::platform::Json;

namespace {

// The base uses https, so the check that guards the token lets these requests through.
const std::string kBase = "https://gravellion.test";
using ClientFailure = GravellionAttachmentClient::Failure;

// The lambda captures the optional by value, so every token lookup returns the same value; passing
// nullopt or an empty string models a signed-out user.
GravellionAttachmentClient clientWith(RecordingSend& send, const std::optional<std::string>& token = "tok") {
  return GravellionAttachmentClient(
      kBase, [token] { return token; }, send.function());
}

// The step string is the same one the client uses for find, so generic descriptions start with
// "POST /api/agent/attachments/find → HTTP ".
std::string describe(long long status, const std::string& body) {
  return ClientFailure::describe("POST /api/agent/attachments/find", status, body);
}

// The access text appears only for the exact upper-case code, at any status, even ahead of the
// sign-in and rate-limit texts; a lower-case code falls through to the generic text. Any other 401
// gets the sign-in text, and any 429 gets the rate text. A non-empty string "error" is shown as it
// stands, spaces included, while an empty or non-string one falls back to "step → HTTP status
// body".
TEST(GravellionAttachmentClient, FailureDescriptions) {
  const std::string generic = "POST /api/agent/attachments/find → HTTP ";
  const std::string signIn = "Gravellion did not accept this sign-in. Sign in again from the Quorlin menu.";
  const std::string access = "MCP access is not turned on for this account.";
  struct Case {
    long long status;
    std::string body;
    std::string description;
  };
  // Failure lines are appended only when "entries" is an object and "failures" is an array whose
  // entries are all objects: a single 3 in the list drops every line. An entry without "error" is
  // skipped, a non-string name is left out, and an empty error still adds "- ".
  const Case cases[] = {
      {401, R"({"code":"MCP_ACCESS_REQUIRED"})", access},
      {500, R"({"code":"MCP_ACCESS_REQUIRED","error":"x"})", access},
      {403, R"({"code":"mcp_access_required"})", generic + "403 {\"code\":\"mcp_access_required\"}"},
      {401, R"({"error":"token expired"})", signIn},
      {401, "", signIn},
      {429, "slow down", "Too many requests. Try again in a few minutes."},
      {429, R"({"error":"rate"})", "Too many requests. Try again in a few minutes."},
      {422, R"({"error":" Sheet is locked "})", " Sheet is locked "},
      {422, R"({"error":""})", generic + "422 {\"error\":\"\"}"},
      {422, R"({"error":5})", generic + "422 {\"error\":5}"},
      {500, "", generic + "500 "},
      {500, "[1]", generic + "500 [1]"},
      {422, R"({"error":"E","entries":{"failures":[{"name":"N","error":"X"},{"error":"Y"}]}})", "E\n- N: X\n- Y"},
      {422, R"({"error":"E","entries":{"failures":[{"name":"N"},{"name":7,"error":""}]}})", "E\n- "},
      {422, R"({"error":"E","entries":{"failures":[{"error":"X"},3]}})", "E"},
      {422, R"({"error":"E","entries":{"failures":{"error":"X"}}})", "E"},
      {422, R"({"error":"E","entries":[]})", "E"},
  };
  // Status and body are streamed after a mismatch, so the failing row can be seen.
  for (const auto& c : cases) EXPECT_EQ(describe(c.status, c.body), c.description) << c.status << " " << c.body;
}

// Failures 1 to 25 exist, but only the first 20 are read. Entry 2 has no error and is skipped, so
// the text has 19 lines, and entries 21 onward are never used to fill the gap.
TEST(GravellionAttachmentClient, OnlyTheFirstTwentyFailuresAreLookedAt) {
  Json failures = Json::array();
  for (int i = 1; i <= 25; ++i) {
    failures.push_back(i == 2 ? Json{{"name", "no error"}} : Json{{"name", "f" + std::to_string(i)}, {"error", "bad"}});
  }
  std::string text = describe(422, Json{{"error", "E"}, {"entries", {{"failures", failures}}}}.dump());
  std::string expected = "E";
  for (int i = 1; i <= 20; ++i) {
    if (i != 2) expected += "\n- f" + std::to_string(i) + ": bad";
  }
  EXPECT_EQ(text, expected);
}

// A 1000-character 502 body is kept whole in body(), but what() appends only its first 200
// characters after the status.
TEST(GravellionAttachmentClient, FailureKeepsTheWholeBodyButDescribesTwoHundredCharacters) {
  RecordingSend send;
  send.answer(502, std::string(1000, 'x'));
  try {
    clientWith(send).find(Json::object());
    // Reached only if find returns normally instead of throwing.
    FAIL();
  } catch (const ClientFailure& failure) {
    EXPECT_EQ(failure.step(), "POST /api/agent/attachments/find");
    EXPECT_EQ(failure.status(), 502);
    EXPECT_EQ(failure.body().size(), 1000u);
    EXPECT_EQ(std::string(failure.what()), "POST /api/agent/attachments/find → HTTP 502 " + std::string(200, 'x'));
    EXPECT_EQ(failure.domain(), kErrorDomain);
  }
}

// All four operations share one signature, so a member-function pointer table can drive one loop
// over them.
TEST(GravellionAttachmentClient, EachOperationPostsItsPathWithTokenAndJSONHeaders) {
  using Operation = Json (GravellionAttachmentClient::*)(const Json&) const;
  const std::pair<Operation, const char*> operations[] = {
      {&GravellionAttachmentClient::find, "/api/agent/attachments/find"},
      {&GravellionAttachmentClient::read, "/api/agent/attachments/read"},
      {&GravellionAttachmentClient::search, "/api/agent/attachments/search"},
      {&GravellionAttachmentClient::attach, "/api/agent/attachments/attach"},
  };
  for (auto [operation, path] : operations) {
    SCOPED_TRACE(path);
    // A fresh recorder per operation makes requests[0] the request of this operation alone.
    RecordingSend send;
    send.answer(200, R"({"hits":[{"ref":"r1"}],"extra":{"a":null}})");
    Json request = {{"query", "fx6 lut"}, {"limit", 3}};
    Json reply = (clientWith(send).*operation)(request);
    // The reply passes through unchanged, nested null included.
    EXPECT_EQ(reply, Json::parse(R"({"hits":[{"ref":"r1"}],"extra":{"a":null}})"));
    ASSERT_EQ(send.requests.size(), 1u);
    const auto& sent = send.requests[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.url, kBase + path);
    // Every operation uses a 150-second timeout and sends only the bearer token, with no cookie.
    EXPECT_EQ(sent.timeout, std::chrono::seconds(150));
    EXPECT_EQ(send.header(0, "Authorization"), "Bearer tok");
    EXPECT_EQ(send.header(0, "Content-Type"), "application/json");
    EXPECT_EQ(send.header(0, "Accept"), "application/json");
    EXPECT_EQ(send.header(0, "Cookie"), std::nullopt);
    EXPECT_EQ(send.body(0), request);
  }
}

// An absent token and an empty one are both treated as signed out, and the call fails before any
// request.
TEST(GravellionAttachmentClient, SignedOutOrEmptyTokenSendsNothing) {
  for (const std::optional<std::string>& token : {std::optional<std::string>(), std::optional<std::string>("")}) {
    RecordingSend send;
    try {
      clientWith(send, token).read(Json::object());
      FAIL();
    } catch (const Error& e) {
      EXPECT_TRUE(quorlin::mcp::MCPRequestContext::isFailure(e, Failure::signedOut));
      EXPECT_STREQ(e.what(), "Sign in through Quorlin before using this tool.");
    }
    EXPECT_TRUE(send.requests.empty());
  }
}

TEST(GravellionAttachmentClient, SuccessfulAnswerThatIsNoObjectFails) {
  // An array, a non-JSON body and an empty body all fail even with status 200, and the failure
  // body is replaced by a fixed text.
  for (const char* body : {"[1,2]", "not json", ""}) {
    SCOPED_TRACE(body);
    RecordingSend send;
    send.answer(200, body);
    try {
      clientWith(send).search(Json::object());
      FAIL();
    } catch (const ClientFailure& failure) {
      EXPECT_EQ(failure.status(), 200);
      EXPECT_EQ(failure.body(), "the answer was not JSON");
      EXPECT_STREQ(failure.what(), "POST /api/agent/attachments/search → HTTP 200 the answer was not JSON");
    }
  }
}

// The account is checked three times. With passes 0 the first check fails before the token is
// read; with 1 the check after the token fails before sending; with 2 the check after the answer
// fails, so exactly one request was recorded.
TEST(GravellionAttachmentClient, AccountCheckedBeforeTheTokenAfterItAndAfterTheAnswer) {
  // The check passes `passes` times and then reports the account changed.
  for (int passes : {0, 1, 2}) {
    SCOPED_TRACE(passes);
    RecordingSend send;
    // The counter sits behind a shared_ptr, so the copy of the lambda held by the binding and this
    // scope count the same calls.
    auto calls = std::make_shared<std::atomic<int>>(0);
    // The returned scope keeps the binding in force until the end of the iteration.
    auto scope =
        quorlin::mcp::MCPRequestContext::accountStillCurrent.bind([calls, passes] { return (*calls)++ < passes; });
    try {
      clientWith(send).attach(Json::object());
      FAIL();
    } catch (const Error& e) {
      EXPECT_TRUE(quorlin::mcp::MCPRequestContext::isFailure(e, Failure::accountChanged)) << e.what();
    }
    EXPECT_EQ(send.requests.size(), passes == 2 ? 1u : 0u);
  }
}

TEST(GravellionAttachmentClient, CancelledTaskSendsNothing) {
  RecordingSend send;
  std::string error;
  // The task spins until a stop is requested and only then calls find, so the client always sees a
  // cancelled task.
  auto task = quorlin::platform::TaskPool::shared().spawn([&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::yield();
    try {
      clientWith(send).find(Json::object());
    } catch (const Error& e) {
      error = e.what();
    }
  });
  task.cancel();
  // Waiting before the checks orders the task's write to error before the read.
  task.wait();
  EXPECT_EQ(error, quorlin::mcp::MCPRequestContext::cancellationError().message());
  EXPECT_TRUE(send.requests.empty());
}

// An http base is refused with kUnsafeBase before the token could be put on the wire.
TEST(GravellionAttachmentClient, TokenNeverGoesToABaseThatIsNotSecure) {
  RecordingSend send;
  GravellionAttachmentClient client(
      "http://gravellion.test", [] { return std::optional<std::string>("tok"); }, send.function());
  try {
    client.find(Json::object());
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), kUnsafeBase);
  }
  EXPECT_TRUE(send.requests.empty());
}

// Uses the real curl send against a loopback server, checking the client end to end rather than
// through the recorder.
TEST(GravellionAttachmentClient, TalksToALoopbackServerThroughTheHTTPClient) {
  gravellion_test::LoopbackServer::Request received;
  gravellion_test::LoopbackServer server([&](const auto& request) {
    received = request;
    return quorlin::platform::HttpResponse{422, {}, R"({"error":"That ref has expired."})"};
  });
  GravellionAttachmentClient client(
      server.base(), [] { return std::optional<std::string>("tok"); }, quorlin::platform::makeCurlSend());
  try {
    client.read(Json{{"ref", "r/1"}});
    FAIL();
  } catch (const ClientFailure& failure) {
    // A 422 with a string "error" becomes the whole failure text.
    EXPECT_STREQ(failure.what(), "That ref has expired.");
  }
  EXPECT_EQ(received.target, "/api/agent/attachments/read");
  // Header names arrive lower-cased on the server side.
  EXPECT_EQ(received.headers["authorization"], "Bearer tok");
  EXPECT_EQ(received.headers["accept"], "application/json");
  // The serializer escapes "/" as "\/", so the body on the wire differs from the plain JSON text.
  EXPECT_EQ(received.body, R"({"ref":"r\/1"})");
}

}  // namespace
