#include <fcntl.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>

#include "QuorlinAgent/net/HTTPServer.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Tasks.h"
#include "support/SocketClient.h"
#include "support/TemporaryFolder.h"

using namespace quorlin::net;
using namespace quorlin::testing;
using quorlin::platform::Error;
using quorlin::platform::FileDescriptor;

namespace {

std::string request(const std::string& method, const std::string& path, const std::vector<std::string>& headers,
                    const std::string& body, const std::optional<std::string>& contentLength = std::nullopt) {
  std::string out = method + " " + path + " HTTP/1.1\r\n";
  for (auto& header : headers) out += header + "\r\n";
  out += "Content-Length: " + contentLength.value_or(std::to_string(body.size())) + "\r\n\r\n";
  return out + body;
}

std::string reply(int status, const std::string& reason, const std::string& type, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

const std::string kNotFound = reply(404, "Not Found", "text/plain", "not found");
const std::string kBadRequest = reply(400, "Bad Request", "text/plain", "bad request");
const std::string kBadContentLength = reply(400, "Bad Request", "text/plain", "bad content-length");
const std::string kNotImplemented = reply(501, "Not Implemented", "text/plain", "transfer-encoding not supported");
const std::string kTooLarge = reply(413, "Content Too Large", "text/plain", "payload too large");
const std::string kRefused = reply(403, "Forbidden", "text/plain", "refused");
const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Answers with its response, or with the request it got written out; refuses heads that carry
// "X-Refuse"; waits for the test on "/slow".
class RecordingRoute : public HTTPRoute {
 public:
  std::optional<HTTPResponse> refusalOfHead(const HTTPRequest& head) const override {
    if (head.headers.contains("x-refuse")) return HTTPResponse::text(403, "refused", "text/plain");
    return std::nullopt;
  }

  HTTPResponse answer(const HTTPRequest& request) override {
    std::unique_lock lock(mutex);
    requests.push_back(request);
    if (request.path.ends_with("/slow")) released.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
    if (request.path.ends_with("/throw")) throw std::runtime_error("no answer");
    if (request.path.ends_with("/clip")) {
      HTTPResponse clip;
      clip.headers.emplace_back("Content-Type", "video/mp4");
      clip.file = HTTPFileBody{FileDescriptor(::open(clipFile.c_str(), O_RDONLY | O_CLOEXEC)), clipLength};
      return clip;
    }
    if (response) return copy(*response);
    return HTTPResponse::text(200, request.method + " " + request.path + " " + request.body, "text/plain");
  }

  static HTTPResponse copy(const HTTPResponse& response) {
    HTTPResponse out;
    out.status = response.status;
    out.headers = response.headers;
    out.body = response.body;
    return out;
  }

  void release() {
    std::lock_guard lock(mutex);
    open = true;
    released.notify_all();
  }

  std::mutex mutex;
  std::condition_variable released;
  bool open = false;
  std::vector<HTTPRequest> requests;
  std::optional<HTTPResponse> response;
  // What "…/clip" answers with: the first `clipLength` bytes of this file.
  std::filesystem::path clipFile;
  std::uint64_t clipLength = 0;
};

class HTTPServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    route->release();
    for (auto& server : servers) server->stop();
  }

  static HTTPServerLimits smallLimits() {
    HTTPServerLimits limits;
    limits.maxHeadBytes = 512;
    return limits;
  }

  // "/one" alone and "/tree" with what lies below it, both taking bodies of up to 1024 bytes;
  // "/tree" with the connection bounds and body deadline of `tree`.
  std::shared_ptr<HTTPServer> start(HTTPServerLimits limits = smallLimits(), HTTPMount tree = {}) {
    auto server = std::make_shared<HTTPServer>(0, limits);
    server->mount({"/one", false, 1024, route});
    tree.path = "/tree";
    tree.subtree = true;
    tree.maxBodyBytes = 1024;
    tree.route = route;
    server->mount(std::move(tree));
    server->start();
    servers.push_back(server);
    return server;
  }

  // One request on a fresh connection; the whole reply, which must end with the connection.
  std::string exchange(const HTTPServer& server, const std::string& bytes) {
    return exchangeOnce(server.localPort(), bytes);
  }

  std::shared_ptr<RecordingRoute> route = std::make_shared<RecordingRoute>();
  std::vector<std::shared_ptr<HTTPServer>> servers;
};

TEST_F(HTTPServerTest, RoutesAndRefusesByteForByte) {
  auto server = start();
  struct Case {
    std::string name;
    std::string request;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"exact mount", request("POST", "/one", {}, "hi"), reply(200, "OK", "text/plain", "POST /one hi")},
      {"below an exact mount", request("GET", "/one/x", {}, ""), kNotFound},
      {"exact mount with a query", request("GET", "/one?x=1", {}, ""), kNotFound},
      {"mount in another case", request("GET", "/ONE", {}, ""), kNotFound},
      {"subtree root", request("GET", "/tree", {}, ""), reply(200, "OK", "text/plain", "GET /tree ")},
      {"below a subtree", request("PUT", "/tree/a?b", {}, "x"), reply(200, "OK", "text/plain", "PUT /tree/a?b x")},
      {"subtree root with a query", request("GET", "/tree?x", {}, ""), kNotFound},
      {"name that only starts alike", request("GET", "/treex", {}, ""), kNotFound},
      {"no route", request("GET", "/", {}, ""), kNotFound},
      {"refused by the route", request("POST", "/one", {"X-Refuse: 1"}, "hi"), kRefused},
      {"no Content-Length", "POST /one HTTP/1.1\r\n\r\nignored", reply(200, "OK", "text/plain", "POST /one ")},
      {"Content-Length not a number", request("POST", "/one", {}, "hi", "12abc"), kBadContentLength},
      {"Content-Length empty", request("POST", "/one", {}, "hi", ""), kBadContentLength},
      {"Content-Length as a list", request("POST", "/one", {}, "{}", "2, 2"), kBadContentLength},
      {"Content-Length repeated alike", request("POST", "/one", {"Content-Length: 2"}, "{}"), kBadContentLength},
      {"Content-Length repeated apart", request("POST", "/one", {"Content-Length: 0"}, "hi"), kBadContentLength},
      {"Content-Length repeated, one without value", request("POST", "/one", {"Content-Length:"}, "hi"),
       kBadContentLength},
      {"negative Content-Length", request("POST", "/one", {}, "hi", "-5"), kBadContentLength},
      {"Content-Length beyond 64 bits", request("POST", "/one", {}, "", "99999999999999999999"), kBadContentLength},
      {"Content-Length past the end of 64 bits", request("POST", "/one", {}, "", "9223372036854775807"),
       kBadContentLength},
      {"Transfer-Encoding chunked", "POST /one HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       kNotImplemented},
      {"Transfer-Encoding beside Content-Length", request("POST", "/one", {"transfer-encoding: identity"}, "hi"),
       kNotImplemented},
      {"Transfer-Encoding on an unknown path", request("GET", "/x", {"Transfer-Encoding: gzip"}, ""), kNotImplemented},
      {"body of the largest size", request("POST", "/one", {}, std::string(1024, 'x')),
       reply(200, "OK", "text/plain", "POST /one " + std::string(1024, 'x'))},
      {"Content-Length over the route's cap", request("POST", "/one", {}, "", "1025"), kTooLarge},
      {"head over the limit", request("GET", "/one", {"X-Pad: " + std::string(500, 'p')}, ""), kTooLarge},
      {"endless head", "GET /one HTTP/1.1\r\nX-Pad: " + std::string(600, 'p'), kTooLarge},
      {"first line without a path", "GET\r\n\r\n", kBadRequest},
      {"head not UTF-8", request("GET", "/one", {"X-Bad: \xC3\x28"}, ""), kBadRequest},
      {"Content-Length with a plus", request("POST", "/one", {}, std::string(46, 'b'), "+46"), kBadContentLength},
      {"Content-Length with a minus", request("POST", "/one", {}, "", "-0"), kBadContentLength},
      {"blank before a header's colon", "POST /one HTTP/1.1\r\nContent-Length : 5\r\n\r\nhello", kBadRequest},
      {"tab in a header name", "GET /one HTTP/1.1\r\nX\tY: z\r\n\r\n", kBadRequest},
      {"line folded onto the one before", "GET /one HTTP/1.1\r\nX: y\r\n z: w\r\n\r\n", kBadRequest},
      {"head of bare line feeds", "GET /one HTTP/1.1\nHost: 127.0.0.1\n\n", kBadRequest},
      {"one bare line feed in the head", "GET /one HTTP/1.1\r\nX: y\n\r\n\r\n", kBadRequest},
      {"bare line feeds in the body", request("POST", "/one", {}, "a\nb\n\n"),
       reply(200, "OK", "text/plain", "POST /one a\nb\n\n")},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange(*server, c.request), c.expected) << c.name;
  EXPECT_TRUE(eventually([&] { return server->currentActiveConnections() == 0; }));
}

// A page can reach the listener through a name of its own rebound to 127.0.0.1: only the
// listener's own names with its port pass, whatever the route.
TEST_F(HTTPServerTest, HostMustNameThisListener) {
  auto server = start();
  std::string port = std::to_string(server->localPort());
  struct Case {
    std::string host;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + port, true},   {"localhost:" + port, true},
      {"LocalHost:" + port, true},   {"evil.example:" + port, false},
      {"127.0.0.1", false},          {"localhost", false},
      {"localhost:1" + port, false}, {"127.0.0.2:" + port, false},
      {"x127.0.0.1:" + port, false}, {"", false},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/one", "/tree/a", "/nowhere"}) {
      std::string expected = !c.passes ? reply(403, "Forbidden", "text/plain", "forbidden")
                             : std::string_view(path) == "/nowhere"
                                 ? kNotFound
                                 : reply(200, "OK", "text/plain", std::string("GET ") + path + " ");
      EXPECT_EQ(exchange(*server, request("GET", path, {"Host: " + c.host}, "")), expected) << c.host << path;
    }
  }
  // A request without Host comes from no browser.
  EXPECT_EQ(exchange(*server, request("GET", "/one", {}, "")), reply(200, "OK", "text/plain", "GET /one "));
}

// Each client sends a head and nothing after it, so a reply can only come from the head: none
// of these waits for the 60 MiB its head announces, nor for the end of an unusable head.
TEST_F(HTTPServerTest, RefusalsComeFromTheHeadBeforeAnyBodyByte) {
  auto server = start(HTTPServerLimits{});
  const std::string huge = "Content-Length: 62914560";
  auto head = [&](const std::string& firstLine, const std::vector<std::string>& headers) {
    std::string out = firstLine + "\r\n";
    for (auto& header : headers) out += header + "\r\n";
    return out + "\r\n";
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"refused by the route", head("POST /one HTTP/1.1", {huge, "X-Refuse: 1"}), kRefused},
      {"refused, asking to continue", head("POST /one HTTP/1.1", {huge, "X-Refuse: 1", "Expect: 100-continue"}),
       kRefused},
      {"unknown path", head("POST /upload HTTP/1.1", {huge}), kNotFound},
      {"over the route's cap", head("POST /tree/x HTTP/1.1", {"Content-Length: 1025"}), kTooLarge},
      {"chunked body", head("POST /one HTTP/1.1", {"Transfer-Encoding: chunked"}), kNotImplemented},
      {"two lengths", head("POST /one HTTP/1.1", {huge, huge}), kBadContentLength},
      // Unusable as soon as the first line is there, whatever follows.
      {"first line without a path", "POST\r\nContent-Len", kBadRequest},
      {"first line not UTF-8", "POST /\xFF HTTP/1.1\r\n", kBadRequest},
      {"header line not UTF-8", "POST /one HTTP/1.1\r\nX: \xE2\x82\r\nHost", kBadRequest},
  };
  for (const auto& c : cases) {
    auto client = SocketClient::tcp(server->localPort());
    ASSERT_TRUE(client.write(c.bytes)) << c.name;
    bool closed = false;
    EXPECT_EQ(client.readUntilClosed(&closed), c.expected) << c.name;
    EXPECT_TRUE(closed) << c.name;
  }
  EXPECT_TRUE(route->requests.empty());
}

TEST_F(HTTPServerTest, ContinueIsSentOnceTheHeadPassesAndOnlyThen) {
  auto server = start();
  auto client = SocketClient::tcp(server->localPort());
  std::string whole = request("POST", "/one", {"Expect: 100-Continue"}, "a body");
  std::size_t bodyStart = whole.size() - 6;

  client.write(whole.substr(0, bodyStart));
  bool closed = false;
  // The interim answer, however late a busy machine sends it, and nothing behind it yet.
  std::string interim;
  for (const auto& line : client.readLines(2)) interim += line + "\n";
  EXPECT_EQ(interim, kContinue);
  EXPECT_EQ(client.readFor(std::chrono::milliseconds(100), &closed), "");
  EXPECT_FALSE(closed);
  client.write(whole.substr(bodyStart, 2));
  client.write(whole.substr(bodyStart + 2));
  EXPECT_EQ(client.readUntilClosed(&closed), reply(200, "OK", "text/plain", "POST /one a body"));
  EXPECT_TRUE(closed);

  // A body that came with its head needs no leave to be sent.
  auto eager = SocketClient::tcp(server->localPort());
  eager.write(request("POST", "/one", {"Expect: 100-continue"}, "now"));
  EXPECT_EQ(eager.readUntilClosed(), reply(200, "OK", "text/plain", "POST /one now"));
}

TEST_F(HTTPServerTest, RouteGetsTheRequestAsSent) {
  auto server = start();
  std::string host = "127.0.0.1:" + std::to_string(server->localPort());
  exchange(*server, request("PUT", "/tree/ping", {"Host: " + host, "Origin: http://localhost:3000"}, "hi"));
  ASSERT_EQ(route->requests.size(), 1u);
  EXPECT_EQ(route->requests[0].method, "PUT");
  EXPECT_EQ(route->requests[0].path, "/tree/ping");
  EXPECT_EQ(route->requests[0].headers,
            (std::map<std::string, std::string>{
                {"content-length", "2"}, {"host", host}, {"origin", "http://localhost:3000"}}));
  EXPECT_EQ(route->requests[0].body, "hi");
}

TEST_F(HTTPServerTest, RepliesGoOutAsTheyStand) {
  auto server = start();
  std::string clip(8 * 1024 * 1024, 'c');
  clip += "end";
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {204,
       {{"B", "2"}, {"A", "1"}},
       "dropped",
       "HTTP/1.1 204 No Content\r\nB: 2\r\nA: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {202, {}, "{}", "HTTP/1.1 202 Accepted\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"},
      {500, {}, "", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {299, {}, "", "HTTP/1.1 299 \r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      // A body of many socket buffers (a clip) goes out whole behind its head.
      {200,
       {{"Content-Type", "video/mp4"}},
       clip,
       "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 8388611\r\nConnection: close\r\n\r\n" + clip},
  };
  for (const auto& c : cases) {
    route->response = HTTPResponse{c.status, c.headers, c.body, std::nullopt};
    EXPECT_EQ(exchange(*server, request("GET", "/tree/x", {}, "")), c.expected) << c.status;
  }
}

TEST_F(HTTPServerTest, FileBodyGoesOutBehindItsHead) {
  auto server = start();
  TemporaryFolder folder;
  std::string clip(12 << 20, 'v');
  clip += "end";
  route->clipFile = folder / "clip.mp4";
  std::ofstream(route->clipFile, std::ios::binary) << clip;
  route->clipLength = clip.size();
  std::string reply = exchange(*server, request("GET", "/tree/clip", {}, ""));
  EXPECT_TRUE(reply ==
              "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 12582915\r\nConnection: "
              "close\r\n\r\n" +
                  clip)
      << reply.size();
}

TEST_F(HTTPServerTest, RouteThatThrowsEndsTheConnectionUnanswered) {
  auto server = start();
  EXPECT_EQ(exchange(*server, request("GET", "/tree/throw", {}, "")), "");
  EXPECT_EQ(exchange(*server, request("GET", "/tree/next", {}, "")), reply(200, "OK", "text/plain", "GET /tree/next "));
}

TEST_F(HTTPServerTest, BodyArrivingLaterIsAnsweredOnceCompleteAndTheRestIgnored) {
  auto server = start();
  auto client = SocketClient::tcp(server->localPort());
  const std::string body = "0123456789abcdefghij";
  std::string whole = request("POST", "/one", {}, body);
  std::size_t bodyStart = whole.size() - body.size();

  client.write(whole.substr(0, bodyStart));
  ASSERT_TRUE(eventually([&] { return server->currentActiveConnections() == 1; }));
  client.write(whole.substr(bodyStart, 10));
  bool closed = false;
  EXPECT_EQ(client.readFor(std::chrono::milliseconds(100), &closed), "") << "answered before the body was whole";
  EXPECT_FALSE(closed);

  client.write(whole.substr(bodyStart + 10) + "GET /more HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.readUntilClosed(&closed), reply(200, "OK", "text/plain", "POST /one " + body));
  EXPECT_TRUE(closed);
  EXPECT_TRUE(eventually([&] { return server->currentActiveConnections() == 0; }));
}

TEST_F(HTTPServerTest, UnfinishedRequestIdleTooLongIsClosedUnanswered) {
  auto limits = smallLimits();
  limits.requestIdleTimeout = std::chrono::milliseconds(100);
  auto server = start(limits);
  auto client = SocketClient::tcp(server->localPort());
  client.write("POST /one HTTP/1.1\r\n");
  bool closed = false;
  EXPECT_EQ(client.readUntilClosed(&closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(server->currentActiveConnections(), 0);
}

TEST_F(HTTPServerTest, AtTheCapAHeadPastItsDeadlineAtTheCapMakesRoom) {
  auto limits = smallLimits();
  limits.maxConnections = 1;
  limits.headTimeoutAtCap = std::chrono::milliseconds(0);
  auto server = start(limits);
  auto first = SocketClient::tcp(server->localPort());
  first.write("GET /");
  ASSERT_TRUE(eventually([&] { return server->currentActiveConnections() == 1; }));

  auto second = SocketClient::tcp(server->localPort());
  second.write(request("GET", "/x", {}, ""));
  EXPECT_EQ(second.readUntilClosed(), kNotFound);
  bool closed = false;
  EXPECT_EQ(first.readUntilClosed(&closed), "");
  EXPECT_TRUE(closed);
}

// A connection accepted a moment ago has not had its turn to be read: it is never closed to make
// room, however many peers wait to be accepted.
TEST_F(HTTPServerTest, AtTheCapAHeadWithinItsDeadlineAtTheCapKeepsItsPlace) {
  auto limits = smallLimits();
  limits.maxConnections = 1;
  limits.headTimeoutAtCap = std::chrono::milliseconds(60'000);
  auto server = start(limits);
  auto first = SocketClient::tcp(server->localPort());
  first.write("GET /one HTTP/1.1\r\n");
  ASSERT_TRUE(eventually([&] { return server->currentActiveConnections() == 1; }));

  auto second = SocketClient::tcp(server->localPort());
  second.write(request("GET", "/one", {}, ""));
  bool closed = false;
  EXPECT_EQ(second.readFor(std::chrono::milliseconds(200), &closed), "");
  EXPECT_FALSE(closed);

  first.write("\r\n");
  EXPECT_EQ(first.readUntilClosed(), reply(200, "OK", "text/plain", "GET /one "));
  EXPECT_EQ(second.readUntilClosed(), reply(200, "OK", "text/plain", "GET /one "));
}

// A route's connections count from the end of a head it took until the connection ends, its
// body read and its reply written included: beyond them a head is refused at once, and the
// other routes are served all along. Requests whose body is still to come and those that came
// whole are counted apart: bodies that are slow to come never refuse a whole request.
TEST_F(HTTPServerTest, RouteWithAllItsConnectionsTakenRefusesFromTheHeadWhileOthersAnswer) {
  HTTPMount tree;
  tree.maxConnections = 2;
  tree.maxWholeConnections = 1;
  auto server = start(smallLimits(), std::move(tree));
  const std::string busy = reply(503, "Service Unavailable", "text/plain", "too many requests at once");
  std::vector<SocketClient> sendingBodies;
  for (int i = 0; i < 2; ++i) {
    sendingBodies.push_back(SocketClient::tcp(server->localPort()));
    sendingBodies.back().write(request("POST", "/tree/body", {}, "", "10") + "12");
  }
  ASSERT_TRUE(eventually([&] { return server->currentActiveConnections() == 2; }));

  // Both bodies arrive slowly: a request whose body is to come finds no room, whole ones do.
  EXPECT_EQ(exchange(*server, request("POST", "/tree/x", {}, "", "1000")), busy);
  EXPECT_EQ(exchange(*server, request("GET", "/tree/ping", {}, "")), reply(200, "OK", "text/plain", "GET /tree/ping "));
  EXPECT_EQ(exchange(*server, request("POST", "/tree/jobs", {}, "{}")),
            reply(200, "OK", "text/plain", "POST /tree/jobs {}"));

  // A whole request being answered holds its own kind only.
  auto answering = SocketClient::tcp(server->localPort());
  answering.write(request("GET", "/tree/slow", {}, ""));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(route->mutex);
    return route->requests.size() == 3 && server->currentActiveConnections() == 3;
  }));
  EXPECT_EQ(exchange(*server, request("GET", "/tree/x", {}, "")), busy);
  EXPECT_EQ(exchange(*server, request("GET", "/one", {}, "")), reply(200, "OK", "text/plain", "GET /one "));

  sendingBodies.front().closeWithReset();
  ASSERT_TRUE(eventually([&] { return server->currentActiveConnections() == 2; }));
  // The body follows once the head has been judged, as its interim answer says: sent right behind
  // the head, it could be read with it, and a request that comes whole counts among the whole
  // ones, all taken here.
  auto late = SocketClient::tcp(server->localPort());
  late.write(request("POST", "/tree/late", {"Expect: 100-continue"}, "", "2"));
  EXPECT_EQ(late.readLines(2), (std::vector<std::string>{"HTTP/1.1 100 Continue\r", "\r"}));
  late.write("ok");
  EXPECT_EQ(late.readUntilClosed(), reply(200, "OK", "text/plain", "POST /tree/late ok"));
  route->release();
  EXPECT_EQ(answering.readUntilClosed(), reply(200, "OK", "text/plain", "GET /tree/slow "));
}

// At the cap of bodies still to come, a body gives way to a new request once it has had its grace
// at the cap, and keeps its place before.
TEST_F(HTTPServerTest, AtTheBodyCapABodyGivesWayOnceItHadItsGraceAndKeepsItsPlaceBefore) {
  const std::string busy = reply(503, "Service Unavailable", "text/plain", "too many requests at once");
  for (bool hadItsTime : {true, false}) {
    SCOPED_TRACE(hadItsTime ? "had its time" : "within its time");
    HTTPMount tree;
    tree.maxConnections = 1;
    tree.bodyTimeoutAtCap = std::chrono::milliseconds(hadItsTime ? 0 : 60'000);
    auto server = start(smallLimits(), std::move(tree));
    auto slow = SocketClient::tcp(server->localPort());
    slow.write(request("POST", "/tree/held", {}, "", "10") + "12");
    ASSERT_TRUE(eventually([&] { return server->currentActiveConnections() == 1; }));

    auto next = SocketClient::tcp(server->localPort());
    next.write(request("POST", "/tree/next", {}, "", "2"));
    if (hadItsTime) {
      EXPECT_EQ(slow.readUntilClosed(), busy);
      next.write("ok");
      EXPECT_EQ(next.readUntilClosed(), reply(200, "OK", "text/plain", "POST /tree/next ok"));
    } else {
      EXPECT_EQ(next.readUntilClosed(), busy);
      slow.write("34567890");
      EXPECT_EQ(slow.readUntilClosed(), reply(200, "OK", "text/plain", "POST /tree/held 1234567890"));
    }
  }
}

// Of the bodies past their grace, the one with the least progress gives way, not the oldest: a body
// that comes at a page's rate keeps its place against peers that hold theirs back.
TEST(BodyToGiveWay, TheSlowestBodyPastItsGraceGivesWay) {
  using namespace std::chrono_literals;
  const auto now = ListenerClock::now();
  const auto grace = 100ms;
  struct Case {
    const char* name;
    std::vector<ArrivingBody> bodies;
    std::optional<std::size_t> givesWay;
  } cases[] = {
      {"no body", {}, std::nullopt},
      {"every body within its grace", {{now - 99ms, 0}, {now - 10ms, 5}}, std::nullopt},
      {"at its grace", {{now - 100ms, 0}}, 0},
      {"the slowest though not the oldest", {{now - 900ms, 600'000}, {now - 300ms, 2'400}, {now - 500ms, 8'000}}, 1},
      {"a body within its grace with nothing yet keeps its place", {{now - 20ms, 0}, {now - 600ms, 4'096}}, 1},
      {"equal rates: the older", {{now - 200ms, 100}, {now - 400ms, 200}}, 1},
      {"nothing in either: the older", {{now - 150ms, 0}, {now - 700ms, 0}}, 1},
      {"the largest body at its time",
       {{now - 30s, std::uint64_t{64} << 30}, {now - 30s, (std::uint64_t{64} << 30) - 1}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bodyToGiveWay(c.bodies, now, grace), c.givesWay);
  }
}

TEST_F(HTTPServerTest, AtTheBodyCapTheBodyWithTheLeastProgressGivesWayRatherThanTheOldest) {
  const std::string busy = reply(503, "Service Unavailable", "text/plain", "too many requests at once");
  HTTPMount tree;
  tree.maxConnections = 2;
  tree.bodyTimeoutAtCap = std::chrono::milliseconds(0);
  auto server = start(smallLimits(), std::move(tree));
  // Each head taken (its interim answer out) before the next comes.
  const std::vector<std::string> continued = {"HTTP/1.1 100 Continue\r", "\r"};
  auto coming = SocketClient::tcp(server->localPort());
  coming.write(request("POST", "/tree/coming", {"Expect: 100-continue"}, "", "10"));
  ASSERT_EQ(coming.readLines(2), continued);
  coming.write("12345678");
  auto heldBack = SocketClient::tcp(server->localPort());
  heldBack.write(request("POST", "/tree/held", {"Expect: 100-continue"}, "", "10"));
  ASSERT_EQ(heldBack.readLines(2), continued);

  auto next = SocketClient::tcp(server->localPort());
  next.write(request("POST", "/tree/next", {}, "", "2"));
  EXPECT_EQ(heldBack.readUntilClosed(), busy);
  next.write("ok");
  EXPECT_EQ(next.readUntilClosed(), reply(200, "OK", "text/plain", "POST /tree/next ok"));
  coming.write("90");
  EXPECT_EQ(coming.readUntilClosed(), reply(200, "OK", "text/plain", "POST /tree/coming 1234567890"));
}

// A route's body deadline holds however steadily the body comes: the server's least rate alone
// would let this one trickle on for minutes.
TEST_F(HTTPServerTest, BodyNotWholeWithinItsRoutesDeadlineIsClosedUnanswered) {
  auto limits = smallLimits();
  limits.minimumBodyRate = {1, kPatience};
  HTTPMount tree;
  tree.bodyTimeout = std::chrono::milliseconds(300);
  auto server = start(limits, std::move(tree));
  for (const std::string path : {"/tree/jobs", "/one"}) {
    SCOPED_TRACE(path);
    auto client = SocketClient::tcp(server->localPort());
    client.write(request("POST", path, {}, "", "1000"));
    bool closed = false;
    // The route without a deadline is watched for a while past the other's deadline.
    auto deadline = std::chrono::steady_clock::now() +
                    (path == "/tree/jobs" ? std::chrono::milliseconds(kPatience) : std::chrono::milliseconds(1000));
    std::string answer;
    while (!closed && std::chrono::steady_clock::now() < deadline) {
      client.write("x");
      answer += client.readFor(std::chrono::milliseconds(20), &closed);
    }
    EXPECT_EQ(answer, "");
    // Only the route with a deadline gives its body up.
    EXPECT_EQ(closed, path == "/tree/jobs");
  }
}

// A stop answers the request it is running before that connection closes; a connection still
// sending its head is owed nothing and closes at once.
TEST_F(HTTPServerTest, StopEndsOpenConnectionsAndAnswersRequestsInFlight) {
  auto server = start();
  auto reading = SocketClient::tcp(server->localPort());
  reading.write("POST /one HTTP/1.1\r\n");
  auto answering = SocketClient::tcp(server->localPort());
  answering.write(request("GET", "/tree/slow", {}, ""));
  // Only a request already read is owed its answer: the stop comes once the route has it.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(route->mutex);
    return route->requests.size() == 1 && server->currentActiveConnections() == 2;
  }));

  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    route->release();
  });
  server->stop();
  releaser.join();
  EXPECT_EQ(server->currentActiveConnections(), 0);
  bool closed = false;
  EXPECT_EQ(reading.readUntilClosed(&closed), "");
  EXPECT_TRUE(closed);
  closed = false;
  EXPECT_NE(answering.readUntilClosed(&closed).find("\r\n\r\nGET /tree/slow"), std::string::npos);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(SocketClient::tcp(server->localPort()).connected());
}

// A client that closes its connection before its request started has given up on it: the route
// never answers it. (A kind of request not measured yet runs one at a time, so the second waits
// for the first.)
TEST_F(HTTPServerTest, ARequestWhosePeerLeftBeforeItStartedNeverReachesItsRoute) {
  auto server = start();
  auto slow = SocketClient::tcp(server->localPort());
  slow.write(request("GET", "/tree/slow", {}, "first"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(route->mutex);
    return route->requests.size() == 1;
  }));
  {
    auto leaving = SocketClient::tcp(server->localPort());
    leaving.write(request("GET", "/tree/slow", {}, "gone"));
    ASSERT_TRUE(eventually([&] { return server->currentActiveConnections() == 2; }));
  }
  // Its connection closes without waiting for the first.
  ASSERT_TRUE(eventually([&] { return server->currentActiveConnections() == 1; }));

  route->release();
  EXPECT_NE(slow.readUntilClosed().find("GET /tree/slow first"), std::string::npos);
  // Waiting requests are taken up in order: had the one given up been kept, it would have run
  // before this one.
  EXPECT_NE(exchange(*server, request("GET", "/tree/slow", {}, "after")).find("GET /tree/slow after"),
            std::string::npos);
  std::lock_guard lock(route->mutex);
  for (const auto& seen : route->requests) EXPECT_NE(seen.body, "gone");
}

TEST_F(HTTPServerTest, ReadErrorGivesTheConnectionUp) {
  auto server = start();
  auto client = SocketClient::tcp(server->localPort());
  client.write("POST /one HTTP/1.1\r\n");
  ASSERT_TRUE(eventually([&] { return server->currentActiveConnections() == 1; }));
  client.closeWithReset();
  EXPECT_TRUE(eventually([&] { return server->currentActiveConnections() == 0; }));
}

TEST_F(HTTPServerTest, StartFailsWithTheListenersErrorAndMayBeTriedAgain) {
  auto first = start();
  auto second = std::make_shared<HTTPServer>(first->localPort());
  second->mount({"/one", false, 1024, route});
  try {
    second->start();
    FAIL() << "listened on a port in use";
  } catch (const Error& error) {
    EXPECT_NE(error.message().find("127.0.0.1:" + std::to_string(first->localPort())), std::string::npos)
        << error.message();
  }
  EXPECT_EQ(second->currentActiveConnections(), 0);

  std::uint16_t port = first->localPort();
  first->stop();
  second->start();
  EXPECT_EQ(second->localPort(), port);
  EXPECT_EQ(exchange(*second, request("GET", "/one", {}, "")), reply(200, "OK", "text/plain", "GET /one "));
  second->stop();
}

}  // namespace
