/*
 * Tests GravellionPushClient against a RecordingSend that scripts each reply and records each
 * request, and once against a real loopback server through the curl send. Create posts a
 * saved-sheet body and must get back a whole-number sheet.id. Update puts the name and data under
 * the remote id and ignores the reply. Statuses outside 200 to 299 become HTTPFailure, except that
 * a 404 on update becomes SheetGone. Errors from the send pass through as thrown, and a base that
 * fails the client's safety check raises kUnsafeBase before anything is sent.
 */
#include <gtest/gtest.h>

#include "GravellionWebTestSupport.h"
#include "QuorlinAgent/gravellion/GravellionPushClient.h"
#include "QuorlinAgent/gravellion/GravellionToolSupport.h"
#include "QuorlinAgent/platform/HttpClient.h"

using namespace quorlin::gravellion;
using gravellion_test::RecordingSend;
using quorlin::platform::Json;

namespace {

// A plain-http loopback base, which the client accepts, unlike the remote http and other bases
// rejected further down.
const std::string kBase = "http://127.0.0.1:9";

// The token provider returns the captured value on every call, so the default gives "Bearer tok",
// while nullopt or an empty string give no Authorization header.
GravellionPushClient clientWith(RecordingSend& send, const std::optional<std::string>& token = "tok") {
  return GravellionPushClient(
      kBase, [token] { return token; }, send.function());
}

const Json kData = {{"categories", Json::array()}};

TEST(GravellionPushClient, CreateSendsTheSavedSheetAndReturnsTheServersID) {
  RecordingSend send;
  send.answer(200, R"({"sheet":{"id":42}})");
  // The server's sheet.id comes back as the return value, and the 200 answer counts as success.
  EXPECT_EQ(clientWith(send).create("Camera kit", kData), 42);

  ASSERT_EQ(send.requests.size(), 1u);
  EXPECT_EQ(send.requests[0].method, "POST");
  EXPECT_EQ(send.requests[0].url, kBase + "/api/user/sheets");
  EXPECT_EQ(send.header(0, "Authorization"), "Bearer tok");
  EXPECT_EQ(send.header(0, "Content-Type"), "application/json");
  EXPECT_EQ(send.header(0, "Accept"), std::nullopt);
  EXPECT_EQ(send.body(0), (Json{{"name", "Camera kit"},
                                {"type", "saved"},
                                {"sourceName", "Camera kit"},
                                {"data", kData},
                                {"metadata", {{"source", "quorlin-agent"}}}}));
}

TEST(GravellionPushClient, CreateWithoutAWholeNumberSheetIDFailsAsStatus201) {
  // Each body lacks a usable id: a string, no sheet wrapper, no JSON, a fraction, an array, and a
  // value past the signed 64-bit range.
  for (const char* body : {R"({"sheet":{"id":"42"}})", R"({"id":42})", "not json", R"({"sheet":{"id":4.5}})", "[]",
                           R"({"sheet":{"id":18446744073709551615}})"}) {
    SCOPED_TRACE(body);
    RecordingSend send;
    send.answer(200, body);
    try {
      clientWith(send).create("t", kData);
      FAIL() << "create succeeded";
    } catch (const GravellionPushClient::HTTPFailure& failure) {
      // The failure names status 201 and the create step whatever status was actually answered,
      // here 200.
      EXPECT_EQ(failure.status(), 201);
      EXPECT_EQ(failure.step(), "POST /api/user/sheets");
      EXPECT_STREQ(failure.what(), "POST /api/user/sheets → HTTP 201 response carried no numeric sheet.id");
    }
  }
}

TEST(GravellionPushClient, UpdateReplacesNameAndDataAndIgnoresTheReply) {
  // Any reply text, even text that is not JSON, is accepted once the status succeeds.
  for (const char* reply : {"", "<html>", R"({"ok":true})"}) {
    RecordingSend send;
    send.answer(204, reply);
    clientWith(send).update(17, "Lights", kData);
    EXPECT_EQ(send.requests[0].method, "PUT");
    EXPECT_EQ(send.requests[0].url, kBase + "/api/user/sheets/17");
    EXPECT_EQ(send.body(0), (Json{{"name", "Lights"}, {"data", kData}}));
  }
}

TEST(GravellionPushClient, UpdateOfAGoneSheetIsSheetGoneButCreate404IsAnHTTPFailure) {
  RecordingSend send;
  send.answer(404, "no such sheet");
  // The one scripted 404 answers both the update and the later create.
  try {
    clientWith(send).update(17, "t", kData);
    FAIL();
  } catch (const GravellionPushClient::SheetGone& gone) {
    EXPECT_EQ(gone.remoteID(), 17);
    EXPECT_STREQ(gone.what(), "sheet 17 is gone server-side");
  }
  try {
    clientWith(send).create("t", kData);
    FAIL();
  } catch (const GravellionPushClient::SheetGone&) {
    FAIL() << "create must not report a gone sheet";
  } catch (const GravellionPushClient::HTTPFailure& failure) {
    EXPECT_EQ(failure.status(), 404);
    EXPECT_STREQ(failure.what(), "POST /api/user/sheets → HTTP 404 no such sheet");
  }
}

TEST(GravellionPushClient, OnlyStatuses200To299Succeed) {
  struct Case {
    int status;
    bool succeeds;
  };
  for (auto [status, succeeds] :
       {Case{200, true}, Case{299, true}, Case{199, false}, Case{300, false}, Case{500, false}}) {
    SCOPED_TRACE(status);
    RecordingSend send;
    send.answer(status, "");
    bool threw = false;
    try {
      clientWith(send).update(3, "t", kData);
    } catch (const GravellionPushClient::HTTPFailure& failure) {
      threw = true;
      EXPECT_EQ(failure.status(), status);
    }
    EXPECT_EQ(threw, !succeeds);
  }
}

TEST(GravellionPushClient, FailureDescriptionCutsTheBodyTo200Characters) {
  RecordingSend send;
  send.answer(500, "");
  try {
    clientWith(send).update(5, "t", kData);
    FAIL();
  } catch (const GravellionPushClient::HTTPFailure& failure) {
    // An empty body still leaves the space after the status.
    EXPECT_STREQ(failure.what(), "PUT /api/user/sheets/5 → HTTP 500 ");
  }
  // Characters, not bytes: 500 two-byte characters keep 200 of them.
  std::string body;
  for (int i = 0; i < 500; ++i) body += "é";
  // The message keeps 400 of the 1000 bytes, while body() keeps the whole text.
  send.answer(502, body);
  try {
    clientWith(send).update(5, "t", kData);
    FAIL();
  } catch (const GravellionPushClient::HTTPFailure& failure) {
    EXPECT_EQ(failure.body(), body);
    EXPECT_EQ(std::string(failure.what()), "PUT /api/user/sheets/5 → HTTP 502 " + body.substr(0, 400));
  }
  // A body that is not UTF-8 is kept as the empty text.
  send.answer(500, "\xff\xfe");
  try {
    clientWith(send).update(5, "t", kData);
    FAIL();
  } catch (const GravellionPushClient::HTTPFailure& failure) {
    EXPECT_EQ(failure.body(), "");
  }
}

TEST(GravellionPushClient, WithoutATokenTheRequestCarriesNoAuthorization) {
  for (const std::optional<std::string>& token : {std::optional<std::string>(), std::optional<std::string>("")}) {
    RecordingSend send;
    clientWith(send, token).update(1, "t", kData);
    EXPECT_EQ(send.header(0, "Authorization"), std::nullopt);
  }
}

TEST(GravellionPushClient, SendFailuresPassThroughUnchanged) {
  RecordingSend send;
  // The hook throws before any reply is produced, and create must let that Error out with its
  // domain and code rather than wrap it in HTTPFailure.
  send.before = [](const auto&) {
    throw quorlin::platform::Error(quorlin::platform::kHttpErrorDomain, 7, "Couldn't connect to server");
  };
  try {
    clientWith(send).create("t", kData);
    FAIL();
  } catch (const quorlin::platform::Error& e) {
    EXPECT_EQ(e.domain(), quorlin::platform::kHttpErrorDomain);
    EXPECT_EQ(e.code(), 7);
  }
}

TEST(GravellionPushClient, NothingGoesToABaseThatIsNotSecure) {
  // A non-loopback http host, a non-http scheme, an https base with a query, and text that is no
  // URL all count as unsafe.
  for (const char* base : {"http://example.com", "ftp://127.0.0.1", "https://example.com/?x=1", "not a url"}) {
    SCOPED_TRACE(base);
    RecordingSend send;
    GravellionPushClient client(
        base, [] { return std::optional<std::string>("tok"); }, send.function());
    try {
      client.create("t", kData);
      FAIL();
    } catch (const quorlin::platform::Error& e) {
      EXPECT_EQ(e.domain(), kErrorDomain);
      EXPECT_EQ(e.code(), kUnsafeBase);
    }
    // The check runs before the send function is reached, so no request is recorded.
    EXPECT_TRUE(send.requests.empty());
  }
}

TEST(GravellionPushClient, TrailingSlashesOfTheBaseDoNotDoubleUp) {
  RecordingSend send;
  GravellionPushClient client(
      "https://gravellion.test/app/", [] { return std::nullopt; }, send.function());
  client.update(8, "t", kData);
  // The base's trailing slash and the path's leading slash join into one.
  EXPECT_EQ(send.requests[0].url, "https://gravellion.test/app/api/user/sheets/8");
}

// The whole road through the agent's HTTP client to a loopback server.
TEST(GravellionPushClient, TalksToALoopbackServerThroughTheHTTPClient) {
  gravellion_test::LoopbackServer::Request received;
  gravellion_test::LoopbackServer server([&](const auto& request) {
    received = request;
    return quorlin::platform::HttpResponse{201, {}, R"({"sheet":{"id":9001}})"};
  });
  GravellionPushClient client(
      server.base(), [] { return std::optional<std::string>("tok"); }, quorlin::platform::makeCurlSend());
  EXPECT_EQ(client.create("Grip", kData), 9001);
  EXPECT_EQ(received.method, "POST");
  EXPECT_EQ(received.target, "/api/user/sheets");
  EXPECT_EQ(received.headers["authorization"], "Bearer tok");
  EXPECT_EQ(received.headers["content-type"], "application/json");
  EXPECT_EQ(Json::parse(received.body)["name"], "Grip");
}

}  // namespace
