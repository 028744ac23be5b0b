#include <gtest/gtest.h>

#include <mutex>

#include "QuorlinAgent/mcp/HTTPTransport.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Json.h"
#include "mcp/TransportTestServer.h"
#include "support/SocketClient.h"

using namespace quorlin::mcp;
using namespace quorlin::testing;
using quorlin::platform::Error;
using quorlin::platform::Json;

namespace {

const std::string kInitialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
const std::string kInitializeReply =
    R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
    R"("serverInfo":{"name":"QuorlinAgent","version":"0.1.0"}}})";
const std::string kAuthorized = "Authorization: Bearer s3cret";

std::string request(std::string method, std::string path, std::vector<std::string> headers, std::string body,
                    std::optional<std::string> contentLength = std::nullopt) {
  std::string out = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (auto& header : headers) out += header + "\r\n";
  out += "Content-Length: " + contentLength.value_or(std::to_string(body.size())) + "\r\n\r\n";
  return out + body;
}

std::string post(std::vector<std::string> headers, std::string body) {
  return request("POST", "/rpc", std::move(headers), std::move(body));
}

std::string reply(int status, std::string reason, std::string type, std::string body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The JSON reader's own description of why `bytes` are no JSON text.
std::string readerText(std::string_view bytes) {
  try {
    quorlin::platform::readJson(bytes);
  } catch (const Error& error) {
    return error.message();
  }
  return "(reader accepted it)";
}

std::string errorReply(long long code, const std::string& message) {
  return reply(400, "Bad Request", "application/json",
               R"({"error":{"code":)" + std::to_string(code) + R"(,"message":)" +
                   quorlin::platform::writeJson(Json(message)) + R"(},"id":null,"jsonrpc":"2.0"})");
}
std::string parseErrorReply(const std::string& message) { return errorReply(-32700, message); }

const std::string kNotFound = reply(404, "Not Found", "text/plain", "not found");
const std::string kUnauthorized =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n"
    "Connection: close\r\n\r\nunauthorized";
const std::string kForbidden = reply(403, "Forbidden", "text/plain", "forbidden");
const std::string kBadRequest = reply(400, "Bad Request", "text/plain", "bad request");
const std::string kBadContentLength = reply(400, "Bad Request", "text/plain", "bad content-length");
const std::string kNotImplemented = reply(501, "Not Implemented", "text/plain", "transfer-encoding not supported");
const std::string kTooLarge = reply(413, "Content Too Large", "text/plain", "payload too large");
const std::string kDisabled = reply(503, "Service Unavailable", "text/plain", "mcp access disabled");
const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

class FakeRenderRoutes : public RenderRouteHandler {
 public:
  struct Call {
    std::string method, path;
    std::map<std::string, std::string> headers;
    std::string body;
  };

  RenderHTTPResponse handle(const std::string& method, const std::string& path,
                            const std::map<std::string, std::string>& headers, const std::string& body) override {
    std::lock_guard lock(mutex);
    calls.push_back({method, path, headers, body});
    return response;
  }

  std::mutex mutex;
  std::vector<Call> calls;
  RenderHTTPResponse response;
};

class HTTPTransportTest : public ::testing::Test {
 protected:
  void TearDown() override {
    tools->release->open();
    for (auto& transport : transports) transport->stop();
  }

  static HTTPTransportLimits smallLimits() {
    HTTPTransportLimits limits;
    limits.maxHeadBytes = 512;
    limits.maxBodyBytes = 1024;
    return limits;
  }

  std::shared_ptr<HTTPTransport> start(bool withServer, HTTPTransportLimits limits = smallLimits()) {
    auto transport = std::make_shared<HTTPTransport>(
        withServer ? server : nullptr,
        [](std::string_view token) {
          if (token == "boom") throw Error("Keychain", -25300, "secret unreadable");
          return token == "s3cret";
        },
        0, limits);
    transport->start();
    transports.push_back(transport);
    return transport;
  }

  // One request on a fresh connection; the whole reply, which must end with the connection.
  std::string exchange(const HTTPTransport& transport, const std::string& bytes) {
    auto client = SocketClient::tcp(transport.localPort());
    EXPECT_TRUE(client.connected());
    client.write(bytes);
    bool closed = false;
    std::string answer = client.readUntilClosed(&closed);
    EXPECT_TRUE(closed) << "connection left open after: " << answer;
    return answer;
  }

  std::shared_ptr<TransportTestTools> tools = std::make_shared<TransportTestTools>();
  std::shared_ptr<MCPServer> server = makeTransportTestServer(tools);
  std::vector<std::shared_ptr<HTTPTransport>> transports;
};

TEST_F(HTTPTransportTest, AnswersEveryRouteAndRefusalByteForByte) {
  auto withServer = start(true);
  auto withoutServer = start(false);
  struct Case {
    std::string name;
    bool withServer;
    std::string request;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"GET for /rpc", true, request("GET", "/rpc", {kAuthorized}, ""), kNotFound},
      {"POST for /RPC", true, request("POST", "/RPC", {kAuthorized}, kInitialize), kNotFound},
      {"method in lower case", true, request("post", "/rpc", {kAuthorized}, kInitialize), kNotFound},
      {"path with a query", true, request("POST", "/rpc?x=1", {kAuthorized}, kInitialize), kNotFound},
      {"render path without render routes", true, request("GET", "/render/ping", {}, ""), kNotFound},
      {"no authorization", true, post({}, kInitialize), kUnauthorized},
      {"no authorization, no server", false, post({}, kInitialize), kUnauthorized},
      {"scheme word in lower case", true, post({"Authorization: bearer s3cret"}, kInitialize),
       reply(200, "OK", "application/json", kInitializeReply)},
      {"scheme word in capitals", true, post({"Authorization: BEARER s3cret"}, kInitialize),
       reply(200, "OK", "application/json", kInitializeReply)},
      {"scheme word alone", true, post({"Authorization: Bearer"}, kInitialize), kUnauthorized},
      {"another scheme", true, post({"Authorization: Basic s3cret"}, kInitialize), kUnauthorized},
      {"two blanks after Bearer", true, post({"Authorization: Bearer  s3cret"}, kInitialize), kUnauthorized},
      {"wrong secret", true, post({"Authorization: Bearer nope"}, kInitialize), kUnauthorized},
      {"wrong secret, no server", false, post({"Authorization: Bearer nope"}, kInitialize), kUnauthorized},
      {"secret store fails", true, post({"Authorization: Bearer boom"}, kInitialize), kUnauthorized},
      {"right secret, no server", false, post({kAuthorized}, kInitialize), kDisabled},
      {"header name in any case", true, post({"AUTHORIZATION: Bearer s3cret"}, kInitialize),
       reply(200, "OK", "application/json", kInitializeReply)},
      {"browser origin with the right secret", true, post({kAuthorized, "Origin: http://localhost:3000"}, kInitialize),
       kForbidden},
      {"browser origin, GET", true, request("GET", "/rpc", {"Origin: null"}, ""), kForbidden},
      {"browser origin, header name in any case", false, post({"ORIGIN: https://example.com"}, kInitialize),
       kForbidden},
      {"notification", true, post({kAuthorized}, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"),
       reply(200, "OK", "application/json", R"({"id":null,"jsonrpc":"2.0","result":{}})")},
      {"tool call", true,
       post({kAuthorized},
            R"({"jsonrpc":"2.0","id":"a/b","method":"tools/call","params":{"name":"echo","arguments":{"p":"/tmp"}}})"),
       reply(200, "OK", "application/json",
             R"({"id":"a\/b","jsonrpc":"2.0","result":{"content":[{"text":"{\"p\":\"\\\/tmp\"}","type":"text"}],)"
             R"("isError":false}})")},
      {"no Content-Length", true, "POST /rpc HTTP/1.1\r\n" + kAuthorized + "\r\n\r\n" + kInitialize,
       parseErrorReply(readerText(""))},
      {"Content-Length not a number", true, request("POST", "/rpc", {kAuthorized}, kInitialize, "12abc"),
       kBadContentLength},
      {"Content-Length empty", true, request("POST", "/rpc", {kAuthorized}, kInitialize, ""), kBadContentLength},
      {"Content-Length as a list", true, request("POST", "/rpc", {kAuthorized}, "{}", "2, 2"), kBadContentLength},
      {"Content-Length repeated alike", true, request("POST", "/rpc", {kAuthorized, "Content-Length: 2"}, "{}"),
       kBadContentLength},
      {"Content-Length repeated apart", true, request("POST", "/rpc", {kAuthorized, "Content-Length: 0"}, kInitialize),
       kBadContentLength},
      {"Content-Length repeated, one without value", true,
       request("POST", "/rpc", {kAuthorized, "Content-Length:"}, kInitialize), kBadContentLength},
      {"Transfer-Encoding chunked", true,
       "POST /rpc HTTP/1.1\r\n" + kAuthorized + "\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       kNotImplemented},
      {"Transfer-Encoding beside Content-Length", true,
       request("POST", "/rpc", {kAuthorized, "transfer-encoding: identity"}, kInitialize), kNotImplemented},
      {"Transfer-Encoding on an unknown path", true, request("GET", "/x", {"Transfer-Encoding: gzip"}, ""),
       kNotImplemented},
      {"array body", true, post({kAuthorized}, "[]"), errorReply(-32600, "not a JSON object")},
      {"empty object body", true, post({kAuthorized}, "{}"), errorReply(-32600, "missing jsonrpc/method")},
      {"body of the largest size", true, post({kAuthorized}, std::string(1024, 'x')),
       parseErrorReply(readerText(std::string(1024, 'x')))},
      {"negative Content-Length", true, request("POST", "/rpc", {kAuthorized}, kInitialize, "-5"), kBadContentLength},
      {"Content-Length beyond 64 bits", true, request("POST", "/rpc", {}, "", "99999999999999999999"),
       kBadContentLength},
      {"Content-Length past the end of 64 bits", true, request("POST", "/rpc", {}, "", "9223372036854775807"),
       kBadContentLength},
      {"Content-Length over the body limit", true, request("POST", "/rpc", {kAuthorized}, "", "1025"), kTooLarge},
      {"head over the limit", true, request("GET", "/rpc", {"X-Pad: " + std::string(500, 'p')}, ""), kTooLarge},
      {"endless head", true, "GET /rpc HTTP/1.1\r\nX-Pad: " + std::string(600, 'p'), kTooLarge},
      {"first line without a path", true, "GET\r\n\r\n", kBadRequest},
      {"head not UTF-8", true, request("GET", "/rpc", {"X-Bad: \xC3\x28"}, ""), kBadRequest},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exchange(c.withServer ? *withServer : *withoutServer, c.request), c.expected) << c.name;
  }
  EXPECT_TRUE(eventually([&] { return withServer->currentActiveConnections() == 0; }));
}

// Each client sends a head and nothing after it, so a reply can only come from the head: none
// of these waits for the 60 MiB its head announces, nor for the end of an unusable head.
TEST_F(HTTPTransportTest, RefusalsComeFromTheHeadBeforeAnyBodyByte) {
  auto withServer = start(true, HTTPTransportLimits{});
  auto withoutServer = start(false, HTTPTransportLimits{});
  const std::string huge = "Content-Length: 62914560";
  auto head = [&](std::string firstLine, std::vector<std::string> headers) {
    std::string out = firstLine + "\r\nHost: 127.0.0.1\r\n";
    for (auto& header : headers) out += header + "\r\n";
    return out + "\r\n";
  };
  struct Case {
    std::string name;
    bool withServer;
    std::string bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no bearer", true, head("POST /rpc HTTP/1.1", {huge}), kUnauthorized},
      {"wrong bearer", true, head("POST /rpc HTTP/1.1", {huge, "Authorization: Bearer nope"}), kUnauthorized},
      {"wrong bearer asking to continue", true,
       head("POST /rpc HTTP/1.1", {huge, "Authorization: Bearer nope", "Expect: 100-continue"}), kUnauthorized},
      {"no bearer, no server", false, head("POST /rpc HTTP/1.1", {huge}), kUnauthorized},
      {"right bearer, no server", false, head("POST /rpc HTTP/1.1", {huge, kAuthorized}), kDisabled},
      {"browser origin", true, head("POST /rpc HTTP/1.1", {huge, kAuthorized, "Origin: http://evil.test"}), kForbidden},
      {"unknown path", true, head("POST /upload HTTP/1.1", {huge}), kNotFound},
      {"chunked body", true, head("POST /rpc HTTP/1.1", {kAuthorized, "Transfer-Encoding: chunked"}), kNotImplemented},
      {"two lengths", true, head("POST /rpc HTTP/1.1", {huge, kAuthorized, huge}), kBadContentLength},
      {"length over the limit", true, head("POST /rpc HTTP/1.1", {"Content-Length: 67108865", kAuthorized}), kTooLarge},
      // Unusable as soon as the first line is there, whatever follows.
      {"first line without a path", true, "POST\r\nContent-Len", kBadRequest},
      {"first line not UTF-8", true, "POST /\xFF HTTP/1.1\r\n", kBadRequest},
      {"header line not UTF-8", true, "POST /rpc HTTP/1.1\r\nX: \xE2\x82\r\nHost", kBadRequest},
  };
  for (const auto& c : cases) {
    auto client = SocketClient::tcp((c.withServer ? withServer : withoutServer)->localPort());
    ASSERT_TRUE(client.write(c.bytes)) << c.name;
    bool closed = false;
    EXPECT_EQ(client.readUntilClosed(&closed), c.expected) << c.name;
    EXPECT_TRUE(closed) << c.name;
  }
}

TEST_F(HTTPTransportTest, ContinueIsSentOnceTheHeadPassesAndOnlyThen) {
  auto transport = start(true);
  auto client = SocketClient::tcp(transport->localPort());
  std::string whole = post({kAuthorized, "Expect: 100-Continue"}, kInitialize);
  std::size_t bodyStart = whole.size() - kInitialize.size();

  client.write(whole.substr(0, bodyStart));
  bool closed = false;
  // The interim answer, however late a busy machine sends it, and nothing behind it yet.
  std::string interim;
  for (const auto& line : client.readLines(2)) interim += line + "\n";
  EXPECT_EQ(interim, kContinue);
  EXPECT_EQ(client.readFor(std::chrono::milliseconds(100), &closed), "");
  EXPECT_FALSE(closed);
  client.write(whole.substr(bodyStart, 5));
  client.write(whole.substr(bodyStart + 5));
  EXPECT_EQ(client.readUntilClosed(&closed), reply(200, "OK", "application/json", kInitializeReply));
  EXPECT_TRUE(closed);

  // A body that came with its head needs no leave to be sent.
  auto eager = SocketClient::tcp(transport->localPort());
  eager.write(post({kAuthorized, "Expect: 100-continue"}, ""));
  EXPECT_EQ(eager.readUntilClosed(), parseErrorReply(readerText("")));
}

TEST_F(HTTPTransportTest, RenderRoutesAreServedBeforeAnyTokenAndWithoutServer) {
  auto transport = start(false);
  auto routes = std::make_shared<FakeRenderRoutes>();
  routes->response = {
      200, {{"X-Last", "z"}, {"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", "*"}}, "pong"};
  transport->setRenderRoutes(routes);

  EXPECT_EQ(exchange(*transport, request("PUT", "/render/ping", {"Origin: http://localhost:3000"}, "hi")),
            "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/plain\r\nX-Last: z\r\n"
            "Content-Length: 4\r\nConnection: close\r\n\r\npong");
  ASSERT_EQ(routes->calls.size(), 1u);
  EXPECT_EQ(routes->calls[0].method, "PUT");
  EXPECT_EQ(routes->calls[0].path, "/render/ping");
  EXPECT_EQ(routes->calls[0].headers,
            (std::map<std::string, std::string>{
                {"content-length", "2"}, {"host", "127.0.0.1"}, {"origin", "http://localhost:3000"}}));
  EXPECT_EQ(routes->calls[0].body, "hi");

  EXPECT_EQ(exchange(*transport, request("GET", "/render", {}, "")).substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(exchange(*transport, request("GET", "/renderx", {}, "")), kNotFound);
  EXPECT_EQ(exchange(*transport, request("GET", "/render?x", {}, "")), kNotFound);
  EXPECT_EQ(routes->calls.size(), 2u);
}

TEST_F(HTTPTransportTest, RenderRepliesGoOutAsTheyStand) {
  auto transport = start(true);
  auto routes = std::make_shared<FakeRenderRoutes>();
  transport->setRenderRoutes(routes);
  std::string clip(8 * 1024 * 1024, 'c');
  clip += "end";
  struct Case {
    RenderHTTPResponse response;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{204, {{"B", "2"}, {"A", "1"}}, "dropped"},
       "HTTP/1.1 204 No Content\r\nA: 1\r\nB: 2\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {{202, {}, "{}"}, "HTTP/1.1 202 Accepted\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"},
      {{500, {}, ""}, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {{299, {}, ""}, "HTTP/1.1 299 \r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      // A body of many socket buffers (a clip) goes out whole behind its head.
      {{200, {{"Content-Type", "video/mp4"}}, clip},
       "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 8388611\r\nConnection: close\r\n\r\n" + clip},
  };
  for (const auto& c : cases) {
    routes->response = c.response;
    EXPECT_EQ(exchange(*transport, request("GET", "/render/x", {}, "")), c.expected) << c.response.status;
  }
}

TEST_F(HTTPTransportTest, BodyArrivingLaterIsAnsweredOnceCompleteAndTheRestIgnored) {
  auto transport = start(true);
  auto client = SocketClient::tcp(transport->localPort());
  std::string whole = post({kAuthorized}, kInitialize);
  std::size_t bodyStart = whole.size() - kInitialize.size();

  client.write(whole.substr(0, bodyStart));
  ASSERT_TRUE(eventually([&] { return transport->currentActiveConnections() == 1; }));
  client.write(whole.substr(bodyStart, 10));
  bool closed = false;
  EXPECT_EQ(client.readFor(std::chrono::milliseconds(100), &closed), "") << "answered before the body was whole";
  EXPECT_FALSE(closed);

  client.write(whole.substr(bodyStart + 10) + "GET /more HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.readUntilClosed(&closed), reply(200, "OK", "application/json", kInitializeReply));
  EXPECT_TRUE(closed);
  EXPECT_TRUE(eventually([&] { return transport->currentActiveConnections() == 0; }));
}

TEST_F(HTTPTransportTest, UnfinishedRequestIdleTooLongIsClosedUnanswered) {
  auto limits = smallLimits();
  limits.requestIdleTimeout = std::chrono::milliseconds(100);
  auto transport = start(true, limits);
  auto client = SocketClient::tcp(transport->localPort());
  client.write("POST /rpc HTTP/1.1\r\n");
  bool closed = false;
  EXPECT_EQ(client.readUntilClosed(&closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(transport->currentActiveConnections(), 0);
}

TEST_F(HTTPTransportTest, AtTheCapTheOldestConnectionStillSendingItsHeadMakesRoom) {
  auto limits = smallLimits();
  limits.maxConnections = 1;
  auto transport = start(true, limits);
  auto first = SocketClient::tcp(transport->localPort());
  first.write("GET /");
  ASSERT_TRUE(eventually([&] { return transport->currentActiveConnections() == 1; }));

  auto second = SocketClient::tcp(transport->localPort());
  second.write(request("GET", "/x", {}, ""));
  EXPECT_EQ(second.readUntilClosed(), kNotFound);
  bool closed = false;
  EXPECT_EQ(first.readUntilClosed(&closed), "");
  EXPECT_TRUE(closed);
}

TEST_F(HTTPTransportTest, StopEndsOpenConnectionsAndRequestsInFlight) {
  auto transport = start(true);
  auto reading = SocketClient::tcp(transport->localPort());
  reading.write("POST /rpc HTTP/1.1\r\n");
  auto answering = SocketClient::tcp(transport->localPort());
  answering.write(post({kAuthorized}, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})"));
  ASSERT_TRUE(eventually([&] { return transport->currentActiveConnections() == 2; }));

  transport->stop();
  EXPECT_EQ(transport->currentActiveConnections(), 0);
  for (auto* client : {&reading, &answering}) {
    bool closed = false;
    EXPECT_EQ(client->readUntilClosed(&closed), "");
    EXPECT_TRUE(closed);
  }
  EXPECT_FALSE(SocketClient::tcp(transport->localPort()).connected());
}

TEST_F(HTTPTransportTest, ReadErrorGivesTheConnectionUp) {
  auto transport = start(true);
  auto client = SocketClient::tcp(transport->localPort());
  client.write("POST /rpc HTTP/1.1\r\n");
  ASSERT_TRUE(eventually([&] { return transport->currentActiveConnections() == 1; }));
  client.closeWithReset();
  EXPECT_TRUE(eventually([&] { return transport->currentActiveConnections() == 0; }));
}

TEST_F(HTTPTransportTest, StartFailsWithTheListenersError) {
  auto first = start(true);
  auto second = std::make_shared<HTTPTransport>(server, nullptr, first->localPort());
  try {
    second->start();
    FAIL() << "listened on a port in use";
  } catch (const Error& error) {
    EXPECT_NE(error.message().find("127.0.0.1:" + std::to_string(first->localPort())), std::string::npos)
        << error.message();
  }
  EXPECT_EQ(second->currentActiveConnections(), 0);
}

TEST(HTTPRequestParsing, ReadsMethodPathHeadersAndBody) {
  auto parsed = HTTPTransport::parseRequest(
      "POST  /rpc?x=1 HTTP/1.1 extra\r\n"
      "::X-Colons:: a:b \r\n"
      "X-Spaces: \t\xC2\xA0value with blanks\xE3\x80\x80 \r\n"
      "X-Empty:\r\n"
      "X-Blank: \r\n"
      "no colon\r\n"
      "Dup: first\r\n"
      "DUP: second\r\n"
      "Content-Length: +3\r\n\r\nabcdef");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->method, "POST");
  EXPECT_EQ(parsed->path, "");  // two blanks make an empty piece
  EXPECT_EQ(parsed->headers, (std::map<std::string, std::string>{{"x-colons", ": a:b"},
                                                                 {"x-spaces", "value with blanks"},
                                                                 {"x-blank", ""},
                                                                 {"dup", "second"},
                                                                 {"content-length", "+3"}}));
  EXPECT_EQ(parsed->body, "abc");
}

TEST(HTTPRequestParsing, NothingUntilTheRequestIsCompleteAndUsable) {
  const std::string whole = request("POST", "/rpc", {kAuthorized}, kInitialize);
  for (std::size_t length = 0; length < whole.size(); ++length)
    EXPECT_FALSE(HTTPTransport::parseRequest(std::string_view(whole).substr(0, length))) << length;
  EXPECT_TRUE(HTTPTransport::parseRequest(whole));

  for (std::string unusable :
       {"GET\r\n\r\n", "\r\n\r\n", "GET /\xFF HTTP/1.1\r\n\r\n", "POST /rpc HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
        "POST /rpc HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n"})
    EXPECT_FALSE(HTTPTransport::parseRequest(unusable)) << unusable;
}

TEST(HTTPRequestParsing, LimitsDecideBetweenWaitingAndRefusing) {
  using Status = HTTPTransport::RequestStatus;
  auto head = [](std::size_t size) {  // a head of exactly `size` bytes before its blank line
    std::string start = "GET / HTTP/1.1\r\nX: ";
    return start + std::string(size - start.size(), 'h');
  };
  struct Case {
    std::string bytes;
    Status expected;
  };
  const std::vector<Case> cases = {
      {head(100) + "\r\n\r\n", Status::complete},
      {head(101) + "\r\n\r\n", Status::headTooLarge},
      {head(100) + "\r\n\r", Status::incomplete},
      {head(101) + "\r\n\r", Status::headTooLarge},
      {head(60) + "\r\nContent-Length: 50\r\n\r\n" + std::string(50, 'b'), Status::complete},
      {head(60) + "\r\nContent-Length: 50\r\n\r\n" + std::string(49, 'b'), Status::incomplete},
      {head(60) + "\r\nContent-Length: 51\r\n\r\n", Status::bodyTooLarge},
      {head(60) + "\r\nContent-Length: -0\r\n\r\n", Status::complete},
      {head(60) + "\r\nContent-Length: -1\r\n\r\n", Status::badContentLength},
      {head(60) + "\r\nContent-Length: 9223372036854775807\r\n\r\n", Status::badContentLength},
      {head(60) + "\r\nContent-Length: 1x\r\n\r\n", Status::badContentLength},
      {head(60) + "\r\nContent-Length: 1\r\ncontent-length: 1\r\n\r\n", Status::badContentLength},
      {head(60) + "\r\nTransfer-Encoding: chunked\r\n\r\n", Status::transferEncoding},
      {head(30) + "\r\nContent-Length: 51\r\nTransfer-Encoding: chunked\r\n\r\n", Status::transferEncoding},
      {"GET\r\n\r\n", Status::badHead},
      {"GET\r\n", Status::badHead},
      {"GET", Status::incomplete},
      {"GET / HTTP/1.1\r\nX: \xC3\r\n", Status::badHead},
      {"GET / HTTP/1.1\r\nX: \xC3", Status::incomplete},  // the rest of the character may follow
      {"GET / HTTP/1.1\r\nX: \xC3\xA9\r\n", Status::incomplete},
      {"GET\r\n" + std::string(200, 'h'), Status::badHead},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HTTPTransport::inspectRequest(c.bytes, 100, 50).status, c.expected) << c.bytes.size();
}

TEST(HTTPRequestParsing, AWholeHeadIsGivenBeforeItsBody) {
  const std::string whole = request("POST", "/rpc", {kAuthorized}, kInitialize);
  std::size_t headBytes = whole.size() - kInitialize.size();
  for (std::size_t length : {headBytes, headBytes + 1, whole.size() - 1}) {
    auto inspection = HTTPTransport::inspectRequest(std::string_view(whole).substr(0, length), 1024, 1024);
    EXPECT_EQ(inspection.status, HTTPTransport::RequestStatus::incomplete) << length;
    EXPECT_EQ(inspection.headBytes, headBytes) << length;
    ASSERT_TRUE(inspection.request) << length;
    EXPECT_EQ(inspection.request->headers.at("authorization"), "Bearer s3cret");
    EXPECT_EQ(inspection.request->body, "");
  }
  EXPECT_EQ(HTTPTransport::inspectRequest(std::string_view(whole).substr(0, headBytes - 1), 1024, 1024).headBytes, 0u);
}

}  // namespace
