/*
 * Drives LumtaraPushClient::publish against a scripted FakeService that records every request. A
 * publish makes two calls in order. First comes a GET of the user record, whose subject must equal
 * the owner and which must grant cloudProjectWrite as a JSON boolean true. Then comes a PUT of the
 * payload bytes to the project's checkpoints path, whose reply must parse as an acceptable
 * receipt. The tests check the headers and timeouts both calls carry, how each refusal or status
 * maps to a thrown type, and how the stillCurrent predicate and the bearer token cut the sequence
 * short between steps.
 */
#include "QuorlinAgent/lumtara/LumtaraPushClient.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "CheckpointFixture.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/HttpClient.h"

using namespace quorlin::lumtara;
using namespace quorlin::lumtara::testing;
using quorlin::platform::HttpRequest;
using quorlin::platform::HttpResponse;
using quorlin::platform::Json;
using Failure = LumtaraPushClient::Failure;

namespace {

const std::string kOwner = "auth0|owner-1";
// An http base on the loopback address is accepted, unlike the plain-http remote host in the
// transport test, and FakeService answers before anything is sent.
const std::string kBase = "http://127.0.0.1:9";

// The defaults build a record the client accepts; tests vary one argument to provoke a refusal.
// write is a Json so that the text "true" can be passed as well.
std::string userRecord(const std::string& subject = kOwner, const Json& write = true) {
  return Json{{"subject", subject}, {"persistenceCapabilities", {{"cloudProjectWrite", write}}}}.dump();
}

// The web service in the test's hand: scripted replies per path, every request kept.
struct FakeService {
  // Reply for any GET, which is the user-record request.
  int recordStatus = 200;
  std::string recordBody = userRecord();
  // Reply for every other method, which is the upload; by default this is a 201 with a receipt for
  // revision 1.
  int uploadStatus = 201;
  std::string uploadBody = receiptFor(1);
  std::vector<HttpRequest> requests;
  // Runs while an upload is being answered, before its reply is returned.
  std::function<void()> onUpload;

  quorlin::platform::SendFunction send() {
    // Captures this, so the FakeService must outlive any client built from this function.
    return [this](const HttpRequest& request) {
      requests.push_back(request);
      if (request.method == "GET") return HttpResponse{recordStatus, {}, recordBody, request.url};
      if (onUpload) onUpload();
      return HttpResponse{uploadStatus, {}, uploadBody, request.url};
    };
  }
};

// When bearerCalls is given, it counts how often the client asks for its token. A nullopt or empty
// token means signed out.
LumtaraPushClient clientOver(FakeService& service, const std::optional<std::string>& token = "token-1",
                             int* bearerCalls = nullptr) {
  return LumtaraPushClient(
      kBase,
      [token, bearerCalls]() {
        if (bearerCalls) ++*bearerCalls;
        return token;
      },
      service.send(),
      [](HttpRequest& request) {
        request.headers.emplace_back("x-quorlin-device-id", "device-1");
        request.headers.emplace_back("x-quorlin-device-class", "computer");
        request.headers.emplace_back("x-quorlin-device-label", "Studio");
      });
}

LumtaraCheckpointRequest checkpoint() {
  // The payload is wrapped in a leading space, an indent-1 dump and a trailing newline, so the
  // upload-body check proves the bytes go out unnormalised.
  return LumtaraCheckpointRequest(kOwner, "6F1C2B3A-0D4E-4F5A-8B6C-7D8E9F0A1B2C",
                                  " " + checkpointPayload().dump(1) + "\n");
}

// "receipt" when publish returned, else what it threw: a Failure's case name, "HTTP <status>",
// the queue error's domain or another error's domain.
std::string outcomeOf(const LumtaraPushClient& client, const LumtaraPushClient::StillCurrent& stillCurrent) {
  // Handlers are tried top to bottom, so an HTTPFailure is reported by its status before a broader
  // handler below can match it.
  try {
    client.publish(checkpoint(), stillCurrent);
    return "receipt";
  } catch (const LumtaraPushClient::HTTPFailure& failure) {
    return "HTTP " + std::to_string(failure.status());
  } catch (const Failure& failure) {
    switch (failure.which()) {
      case Failure::Case::signedOut:
        return "signedOut";
      case Failure::Case::ownerChanged:
        return "ownerChanged";
      case Failure::Case::cloudWriteUnavailable:
        return "cloudWriteUnavailable";
    }
  } catch (const LumtaraCheckpointRequest::QueueError& error) {
    // Only invalidReceipt is named; every other queue error collapses to one label.
    return error == LumtaraCheckpointRequest::QueueError::invalidReceipt() ? "invalidReceipt" : "queue error";
  } catch (const quorlin::platform::Error& error) {
    return error.domain();
  }
  // Reached only if a Failure carries a case the switch does not list.
  return "?";
}

TEST(LumtaraPushClient, BothRequestsCarryOneTokenTheSourceAndDeviceHeaders) {
  FakeService service;
  auto client = clientOver(service);
  auto request = checkpoint();
  // publish returns the receipt body of the upload reply.
  EXPECT_EQ(client.publish(request, [] { return true; }), receiptFor(1));
  // Exactly two requests: the record fetch first, then the upload.
  ASSERT_EQ(service.requests.size(), 2u);

  const auto& record = service.requests[0];
  EXPECT_EQ(record.method, "GET");
  EXPECT_EQ(record.url, kBase + "/api/v1/user/me");
  const auto& upload = service.requests[1];
  EXPECT_EQ(upload.method, "PUT");
  EXPECT_EQ(upload.url, kBase + "/api/v1/projects/" + std::string(kProjectID) + "/checkpoints");
  EXPECT_EQ(upload.body, request.payload());  // byte for byte, white space included

  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Both requests carry the same token. Together with a bearerCalls count of 1 in the next test,
  // this shows that one fetched token serves both steps.
  Headers common = {{"Authorization", "Bearer token-1"},
                    {"X-Lumtara-Source", "mac"},
                    {"x-quorlin-device-id", "device-1"},
                    {"x-quorlin-device-class", "computer"},
                    {"x-quorlin-device-label", "Studio"}};
  EXPECT_EQ(record.headers, common);
  Headers withType = common;
  // Only the upload carries Content-Type, appended after the device headers.
  withType.emplace_back("Content-Type", "application/json");
  EXPECT_EQ(upload.headers, withType);
  for (const auto& sent : service.requests) {
    // Both calls use a 60000 ms timeout measured as idle time.
    EXPECT_TRUE(sent.timeoutIsIdle);
    EXPECT_EQ(sent.timeout, std::chrono::milliseconds(60000));
  }
}

TEST(LumtaraPushClient, RefusalsAndFailuresOfEachStep) {
  struct Case {
    const char* name;
    std::function<void(FakeService&)> script;
    const char* expected;
    std::size_t requestsSent;
  };
  // Each case changes one reply, and requestsSent shows where publish stopped: 1 means the upload
  // was never sent. The subject check is case-sensitive. The capability must be boolean true
  // inside an object. A record that is not JSON surfaces as a JSON error rather than a Failure.
  // Any 2xx upload status is accepted, while 300 fails.
  const Case cases[] = {
      {"subject differs in case only", [](FakeService& s) { s.recordBody = userRecord("AUTH0|OWNER-1"); },
       "cloudWriteUnavailable", 1},
      {"cloudProjectWrite false", [](FakeService& s) { s.recordBody = userRecord(kOwner, false); },
       "cloudWriteUnavailable", 1},
      {"cloudProjectWrite as text", [](FakeService& s) { s.recordBody = userRecord(kOwner, "true"); },
       "cloudWriteUnavailable", 1},
      {"cloudProjectWrite missing",
       [](FakeService& s) { s.recordBody = R"({"subject":"auth0|owner-1","persistenceCapabilities":{}})"; },
       "cloudWriteUnavailable", 1},
      {"capabilities not an object",
       [](FakeService& s) { s.recordBody = R"({"subject":"auth0|owner-1","persistenceCapabilities":true})"; },
       "cloudWriteUnavailable", 1},
      {"record an array", [](FakeService& s) { s.recordBody = "[]"; }, "cloudWriteUnavailable", 1},
      {"record a scalar", [](FakeService& s) { s.recordBody = "true"; }, "cloudWriteUnavailable", 1},
      {"record not JSON", [](FakeService& s) { s.recordBody = "<html>"; }, quorlin::platform::kJsonErrorDomain, 1},
      {"record answered 401", [](FakeService& s) { s.recordStatus = 401; }, "HTTP 401", 1},
      {"record answered 404", [](FakeService& s) { s.recordStatus = 404; }, "HTTP 404", 1},
      {"upload answered 409", [](FakeService& s) { s.uploadStatus = 409; }, "HTTP 409", 2},
      {"upload answered 200", [](FakeService& s) { s.uploadStatus = 200; }, "receipt", 2},
      {"upload answered 300", [](FakeService& s) { s.uploadStatus = 300; }, "HTTP 300", 2},
      {"receipt of the expected revision", [](FakeService& s) { s.uploadBody = receiptFor(0); }, "invalidReceipt", 2},
      {"receipt not JSON", [](FakeService& s) { s.uploadBody = "ok"; }, quorlin::platform::kJsonErrorDomain, 2},
  };
  for (const auto& c : cases) {
    FakeService service;
    c.script(service);
    EXPECT_EQ(outcomeOf(clientOver(service), [] { return true; }), c.expected) << c.name;
    EXPECT_EQ(service.requests.size(), c.requestsSent) << c.name;
  }
  // Built directly to check that the message embeds the status.
  LumtaraPushClient::HTTPFailure failure(401);
  EXPECT_STREQ(failure.what(), "Cloud Save returned HTTP 401");
  EXPECT_EQ(failure.status(), 401);
}

TEST(LumtaraPushClient, ThePredicateAndTheTokenDecideBeforeEachStep) {
  struct Case {
    const char* name;
    std::optional<std::string> token;
    int trueAnswers;  // the predicate turns false after this many calls (-1: never)
    const char* expected;
    std::size_t requestsSent;
    int bearerCalls;
  };
  // The predicate is asked before the token, after the token, after the record and after the
  // upload. For example, trueAnswers 2 passes the first two checks, sends the record request, then
  // fails with ownerChanged. With 0, the token is never fetched.
  const Case cases[] = {
      {"false from the start", "token-1", 0, "signedOut", 0, 0},
      {"no token", std::nullopt, -1, "signedOut", 0, 1},
      {"empty token", "", -1, "signedOut", 0, 1},
      {"false after the token", "token-1", 1, "ownerChanged", 0, 1},
      {"false after the user record", "token-1", 2, "ownerChanged", 1, 1},
      {"false after a committed upload", "token-1", 3, "ownerChanged", 2, 1},
      {"true throughout", "token-1", -1, "receipt", 2, 1},
  };
  for (const auto& c : cases) {
    FakeService service;
    int bearerCalls = 0;
    int calls = 0;
    auto client = clientOver(service, c.token, &bearerCalls);
    // calls++ < trueAnswers: with trueAnswers 2, calls 0 and 1 answer true and call 2 answers
    // false.
    auto outcome = outcomeOf(client, [&] { return c.trueAnswers < 0 || calls++ < c.trueAnswers; });
    EXPECT_EQ(outcome, c.expected) << c.name;
    EXPECT_EQ(service.requests.size(), c.requestsSent) << c.name;
    EXPECT_EQ(bearerCalls, c.bearerCalls) << c.name;
  }
}

TEST(LumtaraPushClient, TransportErrorsPassThroughAndUnsafeBasesSendNothing) {
  int sent = 0;
  // A transport error from send propagates unchanged, keeping its HTTP error domain.
  LumtaraPushClient dropped(
      kBase, [] { return std::optional<std::string>("t"); },
      [&](const HttpRequest&) -> HttpResponse {
        ++sent;
        throw quorlin::platform::Error(quorlin::platform::kHttpErrorDomain, 56, "the request failed: connection reset");
      },
      [](HttpRequest&) {});
  EXPECT_EQ(outcomeOf(dropped, [] { return true; }), quorlin::platform::kHttpErrorDomain);

  // A plain-http remote base is refused with the client's own domain before anything is sent, so
  // sent stays at the 1 counted by the first client.
  LumtaraPushClient clearText(
      "http://lumtara.example.com", [] { return std::optional<std::string>("t"); },
      [&](const HttpRequest&) -> HttpResponse {
        ++sent;
        return {};
      },
      [](HttpRequest&) {});
  EXPECT_EQ(outcomeOf(clearText, [] { return true; }), LumtaraPushClient::kDomain);
  EXPECT_EQ(sent, 1);
}

}  // namespace
