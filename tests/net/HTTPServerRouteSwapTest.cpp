#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "QuorlinAgent/net/HTTPServer.h"
#include "QuorlinAgent/platform/Error.h"
#include "support/Eventually.h"
#include "support/SocketClient.h"

using namespace quorlin::net;
using namespace quorlin::testing;

namespace {

// Answers with its name; while held, each answer waits for the test to let go.
class NamedRoute : public HTTPRoute {
 public:
  explicit NamedRoute(std::string name) : name_(std::move(name)) {}

  std::optional<HTTPResponse> refusalOfHead(const HTTPRequest&) const override { return std::nullopt; }
  HTTPResponse answer(const HTTPRequest&) override {
    std::unique_lock lock(mutex_);
    ++answering_;
    changed_.notify_all();
    changed_.wait_for(lock, kPatience, [&] { return !held_; });
    return HTTPResponse::text(200, name_, "text/plain");
  }

  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void letGo() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  int answering() {
    std::lock_guard lock(mutex_);
    return answering_;
  }

 private:
  const std::string name_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int answering_ = 0;
};

std::string get(std::uint16_t port, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// The surface swaps "/rpc" at each access change while "/render" serves on: a request whose head
// the old route took is answered by it, the next by the new one, and the other mount never sees
// a thing.
TEST(HTTPServerRouteSwapTest, ARequestTakenByTheOldRouteIsAnsweredByItAndTheNextByTheNew) {
  auto before = std::make_shared<NamedRoute>("before");
  auto after = std::make_shared<NamedRoute>("after");
  auto peer = std::make_shared<NamedRoute>("peer");
  auto server = std::make_shared<HTTPServer>(0);
  server->mount({"/rpc", false, 1024, before});
  server->mount({"/render", true, 1024, peer});
  server->start();
  std::uint16_t port = server->localPort();
  // The server runs one request of a kind it has not seen answer yet at a time, to learn its
  // size: each kind answers once before the test holds it.
  for (const char* path : {"/rpc", "/render/ping"}) {
    auto first = SocketClient::tcp(port);
    first.write(get(port, path));
    ASSERT_NE(first.readUntilClosed().find("\r\n\r\n"), std::string::npos) << path;
  }

  before->hold();
  peer->hold();
  auto early = SocketClient::tcp(port);
  auto render = SocketClient::tcp(port);
  early.write(get(port, "/rpc"));
  render.write(get(port, "/render/ping"));
  ASSERT_TRUE(eventually([&] { return before->answering() == 2 && peer->answering() == 2; }));

  server->replaceRoute("/rpc", after);
  auto late = SocketClient::tcp(port);
  late.write(get(port, "/rpc"));
  EXPECT_NE(late.readUntilClosed().find("\r\n\r\nafter"), std::string::npos);

  before->letGo();
  peer->letGo();
  EXPECT_NE(early.readUntilClosed().find("\r\n\r\nbefore"), std::string::npos);
  EXPECT_NE(render.readUntilClosed().find("\r\n\r\npeer"), std::string::npos);
  EXPECT_THROW(server->replaceRoute("/nowhere", after), quorlin::platform::Error);
  server->stop();
  EXPECT_FALSE(server->listening());
}

}  // namespace
