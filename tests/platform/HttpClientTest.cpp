/*
 * Tests the send function from makeCurlSend against loopback servers. It covers status, merged
 * lower-case headers, bodies and methods, and refusal of header values that hold line breaks. It
 * also covers a size cap, streaming to a piece function, and redirect rules that keep
 * Authorization and Cookie with the first origin, refuse other schemes and foreign hosts, and stop
 * loops. Failures arrive as Error in kHttpErrorDomain, with curl codes or the client's own codes,
 * and sendFailure turns them into values the tests can compare. Time-outs, cancellation,
 * certificate checks and proxy bypass for loopback hosts follow.
 */
#include "QuorlinAgent/platform/HttpClient.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "LoopbackHttpServer.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Process.h"
#include "QuorlinAgent/platform/Tasks.h"
#include "support/EnvironmentScope.h"
#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/TemporaryFolder.h"

namespace quorlin::platform {
namespace {

using namespace std::chrono_literals;
using Server = testing::LoopbackHttpServer;

// Holds handlers until the test lets them go, so no test waits for a real interval.
class Gate {
 public:
  // Returns once open is called or kPatience passes, so a handler left waiting cannot hold the
  // server forever.
  void wait() {
    std::unique_lock lock(mutex_);
    open_.wait_for(lock, quorlin::testing::kPatience, [this] { return opened_; });
  }
  void open() {
    // The flag is set under the lock before notifying, so a waiter checking the predicate cannot
    // miss it.
    std::lock_guard lock(mutex_);
    opened_ = true;
    open_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_;
  bool opened_ = false;
};

// A request built field by field (designated initialisers would have to name every field).
HttpRequest requestTo(std::string url, std::string method = "GET", std::string body = {}) {
  HttpRequest request;
  request.url = std::move(url);
  request.method = std::move(method);
  request.body = std::move(body);
  return request;
}

Error sendFailure(const HttpRequest& request) {
  try {
    makeCurlSend()(request);
  } catch (const Error& error) {
    return error;
  }
  // A send that succeeds yields a placeholder with domain "none" and code 0, so the domain and
  // code checks that follow fail visibly instead of throwing.
  return Error("none", 0, "the request succeeded");
}

Server::Response text(std::string body, int status = 200) {
  // The false means a sized reply, not a chunked one; tests that need chunking flip it.
  return Server::Response{status, {{"Content-Type", "text/plain"}}, std::move(body), false};
}

TEST(HttpClientTest, StatusHeadersAndBodyOfAReply) {
  Server server([](const Server::Request& request) {
    if (request.target == "/missing") return text("not here", 404);
    auto response = text("hello");
    response.headers.push_back({"X-Custom", "one"});
    response.headers.push_back({"Set-Cookie", "a=1"});
    response.headers.push_back({"set-cookie", "b=2"});
    return response;
  });
  auto response = makeCurlSend()(requestTo(server.base() + "/hello"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "hello");
  EXPECT_EQ(response.headers["x-custom"], "one");
  EXPECT_EQ(response.headers["content-type"], "text/plain");
  // Two Set-Cookie lines that differ only in case end up under one lower-case key, joined by ", "
  // in the order they arrived.
  EXPECT_EQ(response.headers["set-cookie"], "a=1, b=2");

  auto missing = makeCurlSend()(requestTo(server.base() + "/missing"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "not here");
}

TEST(HttpClientTest, MethodsBodiesAndHeadersReachTheServer) {
  Server server([](const Server::Request& request) {
    return text(request.method + " " + request.body + " " + request.header("content-type") + " " +
                request.header("authorization") + " " + request.header("content-length"));
  });
  // Content-Type goes out only when there is a body. content-length is 7 for "a=1&b=2" and 0 for
  // an empty POST. DELETE and GET send no length at all, which shows as the empty last field.
  struct Case {
    std::string method;
    std::string body;
    std::string expected;
  } cases[] = {
      {"POST", "a=1&b=2", "POST a=1&b=2 application/x-www-form-urlencoded Bearer t 7"},
      {"PUT", "{}", "PUT {} application/x-www-form-urlencoded Bearer t 2"},
      {"POST", "", "POST   Bearer t 0"},
      {"DELETE", "", "DELETE   Bearer t "},
      {"GET", "", "GET   Bearer t "},
  };
  for (const auto& c : cases) {
    auto request = requestTo(server.base() + "/echo", c.method, c.body);
    request.headers = {{"Authorization", "Bearer t"}};
    if (!c.body.empty()) request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    auto response = makeCurlSend()(request);
    EXPECT_EQ(response.status, 200) << c.method;
    EXPECT_EQ(response.body, c.expected) << c.method;
  }
}

TEST(HttpClientTest, HeaderInjectionIsRefused) {
  std::atomic<int> requests{0};
  Server server([&](const Server::Request&) {
    ++requests;
    return text("");
  });
  auto request = requestTo(server.base() + "/");
  // The CR LF would end this header line and start a second header of the value's choosing.
  request.headers = {{"X-Test", "a\r\nAuthorization: stolen"}};
  EXPECT_EQ(sendFailure(request).domain(), kHttpErrorDomain);
  // Refusal happens before any connection is made, so the handler never runs.
  EXPECT_EQ(requests, 0);
}

TEST(HttpClientTest, BodyOverTheCapIsAnError) {
  Server server([](const Server::Request& request) {
    auto response = text(std::string(2000, 'x'));
    response.chunked = request.target == "/streamed";
    return response;
  });
  // "/sized" declares a length of 2000 and "/streamed" is chunked with no length. Both fail under
  // a cap of 1000, and a cap of exactly 2000 lets the full body through.
  for (const char* path : {"/sized", "/streamed"}) {
    auto capped = requestTo(server.base() + path);
    capped.maxResponseBytes = 1000;
    auto failure = sendFailure(capped);
    EXPECT_EQ(failure.domain(), kHttpErrorDomain) << path;
    EXPECT_EQ(failure.code(), kHttpResponseTooLarge) << path;
    capped.maxResponseBytes = 2000;
    EXPECT_EQ(makeCurlSend()(capped).body.size(), 2000u) << path;
  }
}

TEST(HttpClientTest, StreamedBodyGoesToThePieceFunctionAfterRedirects) {
  Server server([](const Server::Request& request) {
    if (request.target == "/moved") {
      auto moved = Server::redirect("/data");
      moved.body = "redirect body";
      return moved;
    }
    auto response = text(std::string(1000, 'y'));
    response.chunked = true;
    return response;
  });
  auto request = requestTo(server.base() + "/moved");
  std::string streamed;
  std::vector<int> statuses;
  // The piece function sees only the final reply: every head it gets has status 200, and the
  // redirect's own body never reaches it.
  request.onBodyPiece = [&](const HttpResponse& head, std::string_view piece) {
    statuses.push_back(head.status);
    streamed.append(piece);
    return true;
  };
  auto response = makeCurlSend()(request);
  EXPECT_EQ(response.status, 200);
  // When a piece function takes the body, the returned response keeps none of it.
  EXPECT_TRUE(response.body.empty());
  EXPECT_EQ(streamed, std::string(1000, 'y'));
  EXPECT_FALSE(statuses.empty());
  for (int status : statuses) EXPECT_EQ(status, 200);

  // Returning false from the piece function stops the transfer with kHttpCancelled.
  request.onBodyPiece = [](const HttpResponse&, std::string_view) { return false; };
  EXPECT_EQ(sendFailure(request).code(), kHttpCancelled);
}

TEST(HttpClientRedirectTest, AuthorizationStaysWithTheOriginalOrigin) {
  Server other([](const Server::Request& request) {
    return text("other:" + request.header("authorization") + ":" + request.header("cookie"));
  });
  std::string otherBase = other.base();
  Server origin([otherBase](const Server::Request& request) {
    if (request.target == "/same") return Server::redirect("/landing");
    if (request.target == "/away") return Server::redirect(otherBase + "/landing", 307);
    // localhost and 127.0.0.1 are different origins even on the same port.
    if (request.target == "/renamed")
      return Server::redirect(
          "http://localhost:" + request.header("host").substr(request.header("host").find(':') + 1) + "/landing");
    return text("origin:" + request.header("authorization"));
  });

  auto request = requestTo(origin.base() + "/same");
  request.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "c=1"}};
  auto landed = makeCurlSend()(request);
  // A redirect within the same origin keeps Authorization.
  EXPECT_EQ(landed.body, "origin:Bearer secret");
  EXPECT_EQ(landed.url, origin.base() + "/landing") << "the reply tells where the redirect led";
  request.url = origin.base() + "/plain";
  EXPECT_EQ(makeCurlSend()(request).url, origin.base() + "/plain");
  request.url = origin.base() + "/away";
  // After a 307 to the other server, both Authorization and Cookie are dropped, leaving two empty
  // fields after "other:".
  EXPECT_EQ(makeCurlSend()(request).body, "other::");
  request.url = origin.base() + "/renamed";
  EXPECT_EQ(makeCurlSend()(request).body, "origin:");
}

TEST(HttpClientRedirectTest, RedirectsToClearTextOrOtherSchemesAreRefused) {
  // The handler redirects to whatever follows the "/to/" prefix, since substr(4) drops those four
  // characters.
  Server origin([](const Server::Request& request) { return Server::redirect(request.target.substr(4)); });
  for (const char* target : {"http://example.com/steal", "http://10.0.0.1/", "ftp://127.0.0.1/", "file:///etc/passwd",
                             "http://127.0.0.1@example.com/"}) {
    auto failure = sendFailure(requestTo(origin.base() + "/to/" + target));
    EXPECT_EQ(failure.domain(), kHttpErrorDomain) << target;
    EXPECT_EQ(failure.code(), kHttpRedirectRefused) << target;
  }
}

TEST(HttpClientRedirectTest, SeeOtherTurnsAPostIntoAGetAndLoopsEnd) {
  std::atomic<int> loops{0};
  Server origin([&](const Server::Request& request) {
    if (request.target == "/submit") return Server::redirect("/result", 303);
    if (request.target == "/keep") return Server::redirect("/result", 307);
    if (request.target == "/loop") {
      ++loops;
      return Server::redirect("/loop");
    }
    return text(request.method + ":" + request.body + ":" + request.header("content-type"));
  });
  auto submit = requestTo(origin.base() + "/submit", "POST", "x=1");
  submit.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // 303 turns the POST into a GET and drops both the body and Content-Type. The 307 below keeps
  // all three.
  EXPECT_EQ(makeCurlSend()(submit).body, "GET::");
  submit.url = origin.base() + "/keep";
  EXPECT_EQ(makeCurlSend()(submit).body, "POST:x=1:application/x-www-form-urlencoded");
  auto failure = sendFailure(requestTo(origin.base() + "/loop"));
  EXPECT_EQ(failure.code(), kHttpTooManyRedirects);
  // 11 hits means the first request plus ten redirects followed; the send then stops with
  // kHttpTooManyRedirects.
  EXPECT_EQ(loops, 11);
}

TEST(HttpClientFailureTest, TransportFailuresCarryCurlsCode) {
  std::string base;
  {
    Server closed([](const Server::Request&) { return text(""); });
    // The server is destroyed when this block ends, so the request finds no listener and curl
    // reports CURLE_COULDNT_CONNECT.
    base = closed.base();
  }
  auto refused = sendFailure(requestTo(base + "/"));
  EXPECT_EQ(refused.domain(), kHttpErrorDomain);
  EXPECT_EQ(refused.code(), CURLE_COULDNT_CONNECT);
  EXPECT_FALSE(refused.message().empty());

  EXPECT_EQ(sendFailure(requestTo("not a url")).domain(), kHttpErrorDomain);
  // Neither a malformed URL nor the file scheme leaves the http error domain.
  EXPECT_EQ(sendFailure(requestTo("file:///etc/passwd")).domain(), kHttpErrorDomain);
}

TEST(HttpClientFailureTest, TimeoutAndCancellationEndAStalledRequest) {
  Gate gate;
  std::atomic<int> arrived{0};
  Server slow([&](const Server::Request&) {
    ++arrived;
    gate.wait();
    return text("late");
  });

  auto stalled = requestTo(slow.base() + "/stall");
  stalled.timeout = 200ms;
  // The handler is held at the gate, so the 200 ms limit on the whole exchange runs out.
  EXPECT_EQ(sendFailure(stalled).code(), CURLE_OPERATION_TIMEDOUT);

  // Only the cancellation can end this one within the test's patience.
  auto waiting = requestTo(slow.base() + "/stall");
  waiting.timeout = 10min;
  std::promise<Error> outcome;
  auto task = TaskPool::shared().spawn([&](std::stop_token) { outcome.set_value(sendFailure(waiting)); });
  // arrived reaches 2 because the timed-out request above already reached the handler once. Only
  // after the second arrival is the send surely in progress when it is cancelled.
  ASSERT_TRUE(quorlin::testing::eventually([&] { return arrived == 2; }));
  task.cancel();
  auto future = outcome.get_future();
  ASSERT_EQ(future.wait_for(quorlin::testing::kPatience), std::future_status::ready);
  EXPECT_EQ(future.get().code(), kHttpCancelled);
  // Opening the gate lets both stalled handlers finish, so the server can shut down.
  gate.open();
}

// An idle limit ends only a silent exchange: a reply that keeps trickling in finishes long
// after the limit, and one that stops moving fails with the time-out code.
TEST(HttpClientFailureTest, AnIdleLimitEndsOnlyASilentExchange) {
  Gate gate;
  Server server([&](const Server::Request& request) {
    if (request.target == "/stall") gate.wait();
    Server::Response slow = text(std::string(1200, 'x'));
    slow.chunked = true;
    slow.chunkPause = 100ms;  // twelve chunks: 1.2 s in all
    return slow;
  });

  // The 4096-byte PUT body means the exchange includes an upload as well as the trickled reply.
  auto trickle = requestTo(server.base() + "/trickle", "PUT", std::string(4096, 'u'));
  trickle.timeout = 600ms;
  trickle.timeoutIsIdle = true;
  auto started = std::chrono::steady_clock::now();
  auto response = makeCurlSend()(trickle);
  // The reply takes longer than 600 ms in total, yet it succeeds, because each chunk arrives
  // within the idle limit.
  EXPECT_GT(std::chrono::steady_clock::now() - started, trickle.timeout);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body.size(), 1200u);

  // The same reply under a cap on the whole exchange fails.
  trickle.timeoutIsIdle = false;
  // The same 1.2 s reply under a 600 ms cap on the whole exchange fails.
  EXPECT_EQ(sendFailure(trickle).code(), CURLE_OPERATION_TIMEDOUT);

  auto stalled = requestTo(server.base() + "/stall");
  stalled.timeout = 300ms;
  stalled.timeoutIsIdle = true;
  // Here the handler sends nothing at all while it waits at the gate, so the idle limit ends the
  // exchange.
  auto failure = sendFailure(stalled);
  EXPECT_EQ(failure.domain(), kHttpErrorDomain);
  EXPECT_EQ(failure.code(), CURLE_OPERATION_TIMEDOUT);
  gate.open();
}

TEST(HttpClientFailureTest, CertificatesAreVerified) {
  auto which = runProcess({"sh", "-c", "command -v openssl"}, quorlin::testing::kPatience);
  // Without the openssl program there is no way to make a server certificate, so the test is
  // skipped.
  if (which.exitCode != 0) GTEST_SKIP() << "the openssl program is not installed";
  quorlin::testing::TemporaryFolder folder;
  auto key = (folder.path() / "key.pem").string(), cert = (folder.path() / "cert.pem").string();
  auto made = runProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                          "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert, "-days", "1"},
                         60s);
  ASSERT_EQ(made.exitCode, 0) << made.err;
  int port = quorlin::testing::freePort();
  std::promise<ProcessResult> serverResult;
  // -naccept 1 makes s_server exit after one connection, so the join below returns.
  std::thread server([&] {
    serverResult.set_value(runProcess({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                       cert, "-key", key, "-www", "-naccept", "1"},
                                      quorlin::testing::kPatience));
  });
  auto request = requestTo("https://127.0.0.1:" + std::to_string(port) + "/");
  request.timeout = quorlin::testing::kPatience;
  Error failure("none", 0, "");
  // The request is retried while the connection is refused, which means s_server is not listening
  // yet.
  bool answered = quorlin::testing::eventually([&] {
    failure = sendFailure(request);
    return failure.code() != CURLE_COULDNT_CONNECT;
  });
  server.join();
  ASSERT_TRUE(answered);
  EXPECT_EQ(failure.domain(), kHttpErrorDomain);
  // Self-signed, so peer verification fails instead of the request being answered.
  EXPECT_EQ(failure.code(), CURLE_PEER_FAILED_VERIFICATION) << failure.message();
}

}  // namespace
}  // namespace quorlin::platform

namespace quorlin::platform {
namespace {

// A proxy named in the environment stands by; a loopback address never goes through it (curl
// would send even 127.0.0.1 there), any other host still does.
TEST(HttpClientProxyTest, LoopbackAddressesNeverUseTheProxyOthersStillDo) {
  std::atomic<int> proxied{0};
  testing::LoopbackHttpServer proxy([&](const testing::LoopbackHttpServer::Request&) {
    ++proxied;
    return testing::LoopbackHttpServer::Response{200, {}, "from the proxy", false};
  });
  testing::LoopbackHttpServer server([](const testing::LoopbackHttpServer::Request&) {
    return testing::LoopbackHttpServer::Response{200, {}, "direct", false};
  });
  quorlin::testing::EnvironmentScope environment;
  std::string proxyAddress = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Every proxy variable points to the counting proxy server.
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    environment.set(name, proxyAddress);
  // With no_proxy cleared, only the client's own loopback rule can keep a request off the proxy.
  for (const char* name : {"no_proxy", "NO_PROXY"}) environment.set(name, std::nullopt);

  const std::string port = std::to_string(server.port());
  struct Row {
    std::string url;
    bool viaProxy;
  };
  const Row rows[] = {
      {"http://127.0.0.1:" + port + "/a", false},
      {"http://localhost:" + port + "/a", false},
      {"http://LOCALHOST:" + port + "/a", false},
      {"http://127.0.0.2:" + port + "/a", false},  // nobody listens there: refused, not proxied
      {"http://[::1]:" + port + "/a", false},
      {"http://quorlin.invalid/a", true},
      {"http://128.0.0.1:" + port + "/a", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    int before = proxied.load();
    std::string body;
    try {
      body = makeCurlSend()(requestTo(row.url)).body;
    } catch (const Error&) {
      // Only the loopback addresses nobody serves fail, directly.
    }
    // Proxied rows reach the proxy exactly once; loopback rows never reach it.
    EXPECT_EQ(proxied.load() - before, row.viaProxy ? 1 : 0);
    if (row.viaProxy) {
      EXPECT_EQ(body, "from the proxy");
    } else if (row.url.find(":" + port) != std::string::npos && row.url.find("127.0.0.2") == std::string::npos &&
               row.url.find("[::1]") == std::string::npos) {
      EXPECT_EQ(body, "direct");
    }
  }
}

}  // namespace
}  // namespace quorlin::platform
