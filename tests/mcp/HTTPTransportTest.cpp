/*
 * Sends raw HTTP request bytes over fresh TCP connections to servers on ports chosen at start, and
 * compares each whole reply byte for byte. The fixture builds an MCP server from the shared
 * transport test tools and wraps it, or no server, in an HTTPTransport mounted at /rpc. The
 * transport's token check accepts one token and throws for another. One table covers routing,
 * bearer parsing, browser-origin refusal, the disabled case and JSON-RPC dispatch. A second table
 * shows that refusals are sent from the head alone. The last test calls presentedBearer directly
 * on a filled request head.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "QuorlinAgent/mcp/HTTPTransport.h"
#include "QuorlinAgent/net/HTTPServer.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Json.h"
#include "mcp/TransportTestServer.h"
#include "support/SocketClient.h"

using namespace quorlin::mcp;
using quorlin::net::HTTPRequest;
using quorlin::net::HTTPServer;
using quorlin::net::HTTPServerLimits;
using namespace quorlin::testing;
using quorlin::platform::Error;
using quorlin::platform::Json;

namespace {

const std::string kInitialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
// The expected reply to kInitialize, with keys in sorted order (id, jsonrpc, result), as the codec
// writes them.
const std::string kInitializeReply =
    R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
    R"("serverInfo":{"name":"QuorlinAgent","version":"0.1.0"}}})";
// The one token the fixture's verifier accepts, written with the usual scheme word and one blank.
const std::string kAuthorized = "Authorization: Bearer s3cret";

// Builds request bytes line by line and always adds a Content-Length, so a GET with an empty body
// carries "Content-Length: 0".
std::string request(const std::string& method, const std::string& path, const std::vector<std::string>& headers,
                    const std::string& body) {
  std::string out = method + " " + path + " HTTP/1.1\r\n";
  for (auto& header : headers) out += header + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return out + body;
}

std::string post(const std::vector<std::string>& headers, const std::string& body) {
  return request("POST", "/rpc", headers, body);
}

// Writes reply bytes in the order the server sends its headers: Content-Type, Content-Length, then
// Connection: close. For example, reply(404, "Not Found", "text/plain", "not found") carries
// Content-Length: 9.
std::string reply(int status, const std::string& reason, const std::string& type, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The JSON reader's own description of why `bytes` are no JSON text.
std::string readerText(std::string_view bytes) {
  // The expected parse-error text comes from the same reader the server uses, so these tests do
  // not depend on how the reader words its messages.
  try {
    quorlin::platform::readJson(bytes);
  } catch (const Error& error) {
    return error.message();
  }
  // If the reader accepts the bytes, this marker can never equal a server reply, so the case fails
  // instead of passing unnoticed.
  return "(reader accepted it)";
}

// A JSON-RPC error sent with HTTP 400 and a null id. The message goes through writeJson, so any
// escaping in it matches what the server writes.
std::string errorReply(long long code, const std::string& message) {
  return reply(400, "Bad Request", "application/json",
               R"({"error":{"code":)" + std::to_string(code) + R"(,"message":)" +
                   quorlin::platform::writeJson(Json(message)) + R"(},"id":null,"jsonrpc":"2.0"})");
}
// -32700 is the JSON-RPC parse-error code.
std::string parseErrorReply(const std::string& message) { return errorReply(-32700, message); }

const std::string kNotFound = reply(404, "Not Found", "text/plain", "not found");
// Written out by hand because the WWW-Authenticate header comes before Content-Type, which reply()
// cannot produce; 12 is the length of "unauthorized".
const std::string kUnauthorized =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n"
    "Connection: close\r\n\r\nunauthorized";
const std::string kForbidden = reply(403, "Forbidden", "text/plain", "forbidden");
// The reply when the token is accepted but no MCP server is attached to the transport.
const std::string kDisabled = reply(503, "Service Unavailable", "text/plain", "mcp access disabled");

class HTTPTransportTest : public ::testing::Test {
 protected:
  // Opens tools->release and then stops each server that start() recorded, so no listener outlives
  // the test.
  void TearDown() override {
    tools->release->open();
    for (auto& server : servers) server->stop();
  }

  // "/rpc" mounted on a server of its own, as the agent mounts it, with a body cap of 1024.
  std::shared_ptr<HTTPServer> start(bool withServer) {
    auto transport = std::make_shared<HTTPTransport>(withServer ? server : nullptr, [](std::string_view token) {
      // Stands for a secret store that fails to answer. The tables expect 401 for it, so a
      // throwing verifier is refused in the same way as a wrong token.
      if (token == "boom") throw Error("Keychain", -25300, "secret unreadable");
      return token == "s3cret";
    });
    // The head is capped at 512 bytes; the body cap of 1024 is the third field of the mount below.
    HTTPServerLimits limits;
    limits.maxHeadBytes = 512;
    // Port 0, with the port actually used read back through localPort() for each exchange.
    auto http = std::make_shared<HTTPServer>(0, limits);
    http->mount({"/rpc", false, 1024, transport});
    http->start();
    // Kept so that TearDown stops it.
    servers.push_back(http);
    return http;
  }

  // One request on a fresh connection; the whole reply, which must end with the connection.
  std::string exchange(const HTTPServer& http, const std::string& bytes) {
    return exchangeOnce(http.localPort(), bytes);
  }

  std::shared_ptr<TransportTestTools> tools = std::make_shared<TransportTestTools>();
  std::shared_ptr<MCPServer> server = makeTransportTestServer(tools);
  std::vector<std::shared_ptr<HTTPServer>> servers;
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
  // Things this table shows. Methods match only in upper case, so "post" gets 404. The scheme word
  // and header names match in any case. Exactly one blank must follow "Bearer". Any Origin header
  // is refused with 403, even with the right token, on GET, or without a server. A missing token
  // gives 401 before the missing server's 503 is considered.
  const std::vector<Case> cases = {
      {"GET for /rpc", true, request("GET", "/rpc", {kAuthorized}, ""), kNotFound},
      {"method in lower case", true, request("post", "/rpc", {kAuthorized}, kInitialize), kNotFound},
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
      {"empty body", true, post({kAuthorized}, ""), parseErrorReply(readerText(""))},
      {"body not JSON", true, post({kAuthorized}, "{x"), parseErrorReply(readerText("{x"))},
      {"array body", true, post({kAuthorized}, "[]"), errorReply(-32600, "not a JSON object")},
      {"empty object body", true, post({kAuthorized}, "{}"), errorReply(-32600, "missing jsonrpc/method")},
  };
  for (const auto& c : cases) {
    // Each case opens its own connection; the case name is printed only when the comparison fails.
    EXPECT_EQ(exchange(c.withServer ? *withServer : *withoutServer, c.request), c.expected) << c.name;
  }
  // Every exchange ended with the server closing the connection, so the count of active
  // connections must come back to zero; eventually polls for this.
  EXPECT_TRUE(eventually([&] { return withServer->currentActiveConnections() == 0; }));
}

// Each client sends a head and nothing after it, so a reply can only come from the head: none
// of these waits for the 60 MiB its head announces, nor for the end of an unusable head.
TEST_F(HTTPTransportTest, RefusalsComeFromTheHeadBeforeAnyBodyByte) {
  auto withServer = start(true);
  auto withoutServer = start(false);
  // Announces a body far past the 1024-byte cap. The expected replies are still 401, 403 or 503,
  // so these head checks come before any limit on the body.
  const std::string huge = "Content-Length: 62914560";
  // A head ends with an empty line and has no body bytes after it.
  auto head = [&](const std::string& firstLine, const std::vector<std::string>& headers) {
    std::string out = firstLine + "\r\n";
    for (auto& header : headers) out += header + "\r\n";
    return out + "\r\n";
  };
  struct Case {
    std::string name;
    bool withServer;
    std::string bytes;
    std::string expected;
  };
  // The 100-continue case must get 401 and no interim 100 reply, because no body should be invited
  // when the token is wrong.
  const std::vector<Case> cases = {
      {"no bearer", true, head("POST /rpc HTTP/1.1", {huge}), kUnauthorized},
      {"wrong bearer", true, head("POST /rpc HTTP/1.1", {huge, "Authorization: Bearer nope"}), kUnauthorized},
      {"wrong bearer asking to continue", true,
       head("POST /rpc HTTP/1.1", {huge, "Authorization: Bearer nope", "Expect: 100-continue"}), kUnauthorized},
      {"no bearer, no server", false, head("POST /rpc HTTP/1.1", {huge}), kUnauthorized},
      {"right bearer, no server", false, head("POST /rpc HTTP/1.1", {huge, kAuthorized}), kDisabled},
      {"browser origin", true, head("POST /rpc HTTP/1.1", {huge, kAuthorized, "Origin: http://evil.test"}), kForbidden},
  };
  for (const auto& c : cases) {
    // A fresh connection for each case, on the server with or without an MCP server as the case
    // says.
    auto client = SocketClient::tcp((c.withServer ? withServer : withoutServer)->localPort());
    ASSERT_TRUE(client.write(c.bytes)) << c.name;
    bool closed = false;
    // Reads until the server closes the connection; `closed` tells a close by the server apart
    // from a read that stopped for another reason.
    EXPECT_EQ(client.readUntilClosed(&closed), c.expected) << c.name;
    EXPECT_TRUE(closed) << c.name;
  }
}

// presentedBearer takes everything after "Bearer" and one blank, so a second blank stays in the
// token (" abc"). That is why the two-blank request above is refused.
TEST(HTTPTransportBearer, PresentedBearerIsTheTokenAfterOneBlank) {
  struct Case {
    std::optional<std::string> authorization;
    std::optional<std::string> token;
  };
  for (const auto& c : std::vector<Case>{{"Bearer abc", "abc"},
                                         {"bearer abc", "abc"},
                                         {"Bearer  abc", " abc"},
                                         {"Bearer", std::nullopt},
                                         {"Basic abc", std::nullopt},
                                         {std::nullopt, std::nullopt}}) {
    HTTPRequest head;
    // Filled under the lower-case key, the one presentedBearer reads here; a request without the
    // header has no entry at all.
    if (c.authorization) head.headers["authorization"] = *c.authorization;
    auto token = HTTPTransport::presentedBearer(head);
    // The token is converted to std::string before it is compared with the expected optional.
    EXPECT_EQ(token ? std::optional<std::string>(*token) : std::nullopt, c.token) << c.authorization.value_or("none");
  }
}

}  // namespace
