#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#include "QuorlinAgent/platform/FileDescriptor.h"
#include "e2e/AgentHarness.h"
#include "support/ProgressWatch.h"
#include "support/SocketClient.h"

using namespace quorlin::e2e;
using quorlin::platform::FileDescriptor;

namespace {

constexpr const char* kSecret = "5f1c0e5d9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d";
constexpr std::size_t kDeclaredBody = 60 * 1024 * 1024;
constexpr std::size_t kClients = 32;
// Growth of the agent's resident set over the run: the declared bodies would be 1.9 GiB, and the
// agent's own size at start differs between builds (sanitizers, linked layers).
constexpr long kRSSGrowthLimitKiB = 100 * 1024;

FileDescriptor connectNonBlocking(std::uint16_t port) {
  FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return FileDescriptor();
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  return fd;
}

// One client that declares a large body and pushes it as fast as the agent takes it, until a
// reply comes; then it stops sending and reads the reply to the end of the stream.
struct PushingClient {
  FileDescriptor fd;
  std::string head;
  std::size_t sent = 0;  // head and body bytes
  std::string reply;
  bool replied = false;
  bool ended = false;

  short events() const {
    if (ended) return 0;
    bool sending = !replied && sent < head.size() + kDeclaredBody;
    return static_cast<short>(POLLIN | (sending ? POLLOUT : 0));
  }

  void write(const std::string& chunk) {
    std::string_view pending;
    if (sent < head.size()) {
      pending = std::string_view(head).substr(sent);
    } else {
      pending = std::string_view(chunk).substr(0, std::min(chunk.size(), head.size() + kDeclaredBody - sent));
    }
    ssize_t count = ::send(fd.get(), pending.data(), pending.size(), MSG_NOSIGNAL);
    if (count > 0) sent += static_cast<std::size_t>(count);
  }

  void read() {
    char buffer[65536];
    ssize_t count = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (count > 0) {
      reply.append(buffer, static_cast<std::size_t>(count));
      replied = true;
    } else if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      ended = true;  // end of stream, or a reset once the agent stopped draining
    }
  }
};

// A head that declares a huge body, and the status line the agent must answer it with.
struct Attack {
  std::string head;
  std::string statusLine;
};

// kClients peers, peer i sending attacks[i % attacks.size()] and pushing its body as fast as the
// agent takes it, until every peer has its reply and its end of stream, or none has moved a byte
// either way for the patience. Each must have been answered with its status line, and the agent's
// resident set must not have grown by what it was sent. The peers, for what a test checks besides.
std::vector<PushingClient> pushHugeBodies(std::uint16_t port, pid_t agent, const std::vector<Attack>& attacks) {
  std::vector<PushingClient> clients(kClients);
  for (std::size_t i = 0; i < kClients; ++i) {
    clients[i].fd = connectNonBlocking(port);
    clients[i].head = attacks[i % attacks.size()].head;
    if (!clients[i].fd) {
      ADD_FAILURE() << "client " << i << " could not connect";
      clients[i].ended = true;
    }
  }

  const std::string chunk(256 * 1024, 'x');
  const long startKiB = residentKiB(agent);
  long peakKiB = startKiB;
  quorlin::testing::ProgressWatch moving({[&] {
    std::uint64_t bytes = 0;
    for (const auto& client : clients) bytes += client.sent + client.reply.size();
    return bytes;
  }});
  for (;;) {
    std::vector<pollfd> entries;
    entries.reserve(clients.size());
    for (auto& client : clients) entries.push_back({client.fd.get(), client.events(), 0});
    bool anyOpen = false;
    for (auto& entry : entries) anyOpen = anyOpen || entry.events != 0;
    if (!anyOpen || moving.stillFor(kPatience)) break;
    ::poll(entries.data(), entries.size(), 100);
    for (std::size_t i = 0; i < kClients; ++i) {
      if (entries[i].revents & (POLLIN | POLLHUP | POLLERR)) clients[i].read();
      if ((entries[i].revents & POLLOUT) && !clients[i].replied) clients[i].write(chunk);
    }
    peakKiB = std::max(peakKiB, residentKiB(agent));
  }

  for (std::size_t i = 0; i < kClients; ++i) {
    EXPECT_TRUE(clients[i].ended) << i;
    EXPECT_EQ(clients[i].reply.substr(0, clients[i].reply.find("\r\n")), attacks[i % attacks.size()].statusLine) << i;
  }
  EXPECT_LT(peakKiB - startKiB, kRSSGrowthLimitKiB)
      << "agent resident set grew from " << startKiB << " KiB to " << peakKiB << " KiB";
  return clients;
}

// Peers that each post a render job of `kSlowBody` bytes (the route's cap) at 80 KiB a second,
// above the least rate the agent allows a body, and never finish it in the test's time; a peer
// the agent answers or closes connects again at the next tick, as a hostile client would. With
// `life`, each peer also drops its body and connects again every `life`, at times of its own
// that stay where they are whenever else it connected: the peers' times are spread over one
// life, and stay spread however late the ticks come on a busy machine. (Peers that each dropped
// a life after their last connection joined whoever connected at the same tick, for good: late
// ticks and the peers the agent gave up gathered them into one wave, 15 of 16 at once, and for
// the grace after each wave no body was one that may give way.)
class SlowRenderBodies {
 public:
  static constexpr std::size_t kSlowBody = 8 * 1024 * 1024;
  static constexpr std::size_t kPiece = 8 * 1024;  // every 100 ms

  SlowRenderBodies(std::uint16_t port, int count, std::optional<std::chrono::milliseconds> life = std::nullopt)
      : port_(port), peers_(static_cast<std::size_t>(count)), life_(life) {
    auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; life_ && i < peers_.size(); ++i) {
      peers_[i].connectAt = now + *life_ * i / peers_.size();
      peers_[i].dropAt = peers_[i].connectAt + *life_;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~SlowRenderBodies() {
    stop_ = true;
    thread_.join();
  }
  int ticks() const { return ticks_; }
  // Heads the agent answered with 503 before reading their bodies.
  int refusedAsBusy() const { return refusedAsBusy_; }
  // Bodies the agent gave up on, closing their connection unanswered.
  int closedUnanswered() const { return closedUnanswered_; }

 private:
  struct Peer {
    FileDescriptor fd;
    std::size_t sent = 0;
    std::string reply;
    std::chrono::steady_clock::time_point connectAt;  // the first connection
    std::chrono::steady_clock::time_point dropAt;     // with a life, the next time it drops its body
  };

  void run() {
    const std::string head = "POST /render/jobs HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kSlowBody) +
                             "\r\n\r\n";
    const std::string piece(kPiece, ' ');
    while (!stop_) {
      auto now = std::chrono::steady_clock::now();
      for (auto& peer : peers_) {
        if (peer.fd && answeredOrClosed(peer)) peer.fd.reset();
        if (peer.fd && life_ && now >= peer.dropAt) peer.fd.reset();
        if (!peer.fd && now < peer.connectAt) continue;
        if (!peer.fd) {
          while (life_ && peer.dropAt <= now) peer.dropAt += *life_;
          peer.fd = connectNonBlocking(port_);
          peer.sent = 0;
          peer.reply.clear();
          if (peer.fd) ::send(peer.fd.get(), head.data(), head.size(), MSG_NOSIGNAL);
          continue;
        }
        if (peer.sent<kSlowBody&& ::send(peer.fd.get(), piece.data(), piece.size(), MSG_NOSIGNAL)> 0)
          peer.sent += piece.size();
      }
      ++ticks_;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  bool answeredOrClosed(Peer& peer) {
    char buffer[4096];
    ssize_t count = ::recv(peer.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (count > 0) peer.reply.append(buffer, static_cast<std::size_t>(count));
    if (peer.reply.rfind("HTTP/1.1 503 ", 0) == 0) ++refusedAsBusy_;
    if (peer.reply.empty()) ++closedUnanswered_;
    return true;
  }

  std::uint16_t port_;
  std::vector<Peer> peers_;
  const std::optional<std::chrono::milliseconds> life_;
  std::atomic<bool> stop_{false};
  std::atomic<int> ticks_{0};
  std::atomic<int> refusedAsBusy_{0};
  std::atomic<int> closedUnanswered_{0};
  std::thread thread_;
};

struct HTTPRefusalProcessTest : ::testing::Test {
  TestHome home;
  FakeServices fake{home};
  std::uint16_t port = freePort();

  std::string httpLine() const { return "mcp: HTTP listening on 127.0.0.1:" + std::to_string(port); }
};

// Before the agent checked the bearer at the head, these 32 posts took it to 1.8 GB.
TEST_F(HTTPRefusalProcessTest, UnauthenticatedHugePostsAreRefusedWithoutTheirBodies) {
  storeBearerSecret(home, kSecret);
  auto agent = startAgent(home, &fake, port);
  ASSERT_TRUE(home.waitForLog(httpLine())) << home.root();

  const std::string head =
      "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nContent-Type: application/json\r\n";
  const std::string length = "Content-Length: " + std::to_string(kDeclaredBody) + "\r\n\r\n";
  const std::vector<Attack> attacks = {
      {head + length, "HTTP/1.1 401 Unauthorized"},
      {head + "Authorization: Bearer not-the-secret\r\n" + length, "HTTP/1.1 401 Unauthorized"},
  };
  auto clients = pushHugeBodies(port, agent->pid(), attacks);
  for (std::size_t i = 0; i < kClients; ++i) {
    EXPECT_NE(clients[i].reply.find("\r\nWWW-Authenticate: Bearer\r\n"), std::string::npos) << i;
  }
  EXPECT_EQ(postRPC(port, kSecret, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})").status, 503);
}

// Pages and peers without any credential reach the render routes: what those refuse, they
// refuse from the head, without reading the body; and however many render bodies arrive at
// once, they hold a share of the connections only, so the owner's MCP calls are answered.
// Before, these 32 posts took the agent to 1.8 GB and the slow bodies held every connection.
TEST_F(HTTPRefusalProcessTest, RenderRoutesHoldNeitherBodiesTheyRefuseNorTheConnectionsOfMCP) {
  signInWithStoredAccess(fake, home, "auth0|e2e-render-flood");
  storeBearerSecret(home, kSecret);
  auto agent = startAgent(home, &fake, port);
  ASSERT_TRUE(home.waitForLog(httpLine())) << home.root();

  SlowRenderBodies slow(port, 64);
  auto ticked = std::chrono::steady_clock::now() + kPatience;
  while (slow.ticks() < 20 && std::chrono::steady_clock::now() < ticked)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  // The owner's calls, while the floods go on.
  std::vector<int> ownerStatuses;
  std::thread owner([&] {
    for (int i = 0; i < 6; ++i) {
      try {
        auto reply = postRPC(port, kSecret, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
        ownerStatuses.push_back(reply.body.find("\"tools\"") != std::string::npos ? reply.status : -reply.status);
      } catch (const std::exception&) {
        ownerStatuses.push_back(0);  // no answer within the client's time
      }
    }
  });

  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string length = "Content-Length: " + std::to_string(kDeclaredBody) + "\r\n\r\n";
  const std::vector<Attack> attacks = {
      {"POST /render/jobs HTTP/1.1\r\nHost: rebound.example:" + std::to_string(port) + "\r\n" + length,
       "HTTP/1.1 403 Forbidden"},
      {"POST /render/jobs HTTP/1.1\r\n" + host + "Origin: https://evil.example\r\n" + length, "HTTP/1.1 403 Forbidden"},
      {"POST /render/upload HTTP/1.1\r\n" + host + length, "HTTP/1.1 404 Not Found"},
      {"POST /render/jobs HTTP/1.1\r\n" + host + "Origin: https://lumtara.quorlin.com\r\n" + length,
       "HTTP/1.1 413 Content Too Large"},
  };
  pushHugeBodies(port, agent->pid(), attacks);
  owner.join();
  EXPECT_EQ(ownerStatuses, std::vector<int>(6, 200));
  EXPECT_GT(slow.refusedAsBusy(), 0) << "the slow bodies all got in";
}

// Sixteen render bodies trickling at 80 KiB a second used to hold every render connection for
// 100 s each, renewably: a ping and the web application's own submission got 503 "render service
// busy". Requests that come whole keep connections of their own, and a body has 10 s.
TEST_F(HTTPRefusalProcessTest, SlowRenderBodiesRefuseNeitherAPingNorASubmissionAndAreGivenUp) {
  // Jobs fail at once: no browser starts.
  home.setEnvironment("QUORLIN_CHROMIUM", (home.root() / "nowhere" / "chromium").string());
  auto agent = startAgent(home, &fake, port);
  ASSERT_TRUE(home.waitForLog(httpLine())) << home.root();

  SlowRenderBodies slow(port, 16);
  auto ticked = std::chrono::steady_clock::now() + kPatience;
  while (slow.ticks() < 10 && std::chrono::steady_clock::now() < ticked)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string body = R"({"camId":"c","contentHash":"h","input":{},"shotId":"s"})";
  const std::string ping = "GET /render/ping HTTP/1.1\r\n" + host + "\r\n";
  const std::string submission = "POST /render/jobs HTTP/1.1\r\n" + host +
                                 "Origin: https://lumtara.quorlin.com\r\nContent-Type: application/json\r\n"
                                 "Content-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
  auto statusLine = [](const std::string& reply) { return reply.substr(0, reply.find("\r\n")); };
  for (int round = 0; round < 3; ++round) {
    std::string pong = quorlin::testing::exchangeOnce(port, ping);
    EXPECT_EQ(statusLine(pong), "HTTP/1.1 200 OK") << pong;
    std::string submitted = quorlin::testing::exchangeOnce(port, submission);
    EXPECT_EQ(statusLine(submitted), "HTTP/1.1 202 Accepted") << submitted;
  }
  EXPECT_EQ(slow.refusedAsBusy(), 0) << "there were more slow bodies than the route takes";

  // A submission whose body comes behind its head takes the place of the slowest body that has had
  // its grace at the cap. On a busy machine none may have had it yet (their heads came late, or
  // they all came back together when the route gave them up): the submission is then refused,
  // and comes again.
  std::string submitted;
  EXPECT_TRUE(quorlin::testing::eventually([&] {
    auto late = quorlin::testing::SocketClient::tcp(port);
    late.write(submission.substr(0, submission.size() - body.size()));
    late.write(body);
    submitted = late.readUntilClosed();
    return statusLine(submitted) == "HTTP/1.1 202 Accepted";
  })) << submitted;

  // The 8 MiB at 80 KiB a second would take 100 s; the route gives each up long before.
  EXPECT_TRUE(quorlin::testing::eventually([&] { return slow.closedUnanswered() >= 16; }, kPatience));
}

// Sixteen peers that each trickle a render body for 0.8 s, drop it and connect again kept every
// body connection without a body ever arriving the second it needed at the cap to give way: the
// web application's submissions of 64 KiB, whose body follows the head by 20 ms as a browser or
// curl sends a larger one, all got 503 "render service busy", and most of those of 2 MiB sent
// in one write. A body arriving at a page's rate now takes the place of the slowest one.
TEST_F(HTTPRefusalProcessTest, ReconnectingSlowRenderBodiesRefuseNoSubmissionThatComesAtAPagesRate) {
  using namespace std::chrono_literals;
  // Jobs fail at once: no browser starts.
  home.setEnvironment("QUORLIN_CHROMIUM", (home.root() / "nowhere" / "chromium").string());
  auto agent = startAgent(home, &fake, port);
  ASSERT_TRUE(home.waitForLog(httpLine())) << home.root();

  SlowRenderBodies slow(port, 16, 800ms);
  auto ticked = std::chrono::steady_clock::now() + kPatience;
  while (slow.ticks() < 10 && std::chrono::steady_clock::now() < ticked) std::this_thread::sleep_for(20ms);

  // A submission of about `size` bytes with its own content hash, posted as the page posts it;
  // the status line of its reply.
  auto submit = [&](std::size_t size, const std::string& hash, bool bodyBehindHead) {
    std::string body = R"({"camId":"c","contentHash":")" + hash + R"(","input":{"pad":")";
    body += std::string(size - std::min(size, body.size() + 16), 'x') + R"("},"shotId":"s"})";
    const std::string head = "POST /render/jobs HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nOrigin: https://lumtara.quorlin.com\r\nContent-Type: application/json\r\n"
                             "Content-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    auto client = quorlin::testing::SocketClient::tcp(port);
    if (bodyBehindHead) {
      client.write(head);
      std::this_thread::sleep_for(20ms);
      client.write(body);
    } else {
      client.write(head + body);
    }
    std::string reply = client.readUntilClosed();
    return reply.substr(0, reply.find("\r\n"));
  };
  for (int i = 0; i < 11; ++i) {
    EXPECT_EQ(submit(64 * 1024, "behind-" + std::to_string(i), true), "HTTP/1.1 202 Accepted") << i;
    EXPECT_EQ(submit(2 * 1024 * 1024, "whole-" + std::to_string(i), false), "HTTP/1.1 202 Accepted") << i;
  }
  // The peers held every body connection: the submissions took theirs.
  EXPECT_GT(slow.refusedAsBusy(), 0);
}

// Heads that a well-behaved client never sends, each answered from its head alone, without the
// body it announces, as soon as it arrives: a head of bare line feeds used to wait for the head
// deadline and end unanswered.
TEST_F(HTTPRefusalProcessTest, EdgesOfTheHeadAreRefusedAtOnce) {
  storeBearerSecret(home, kSecret);
  auto agent = startAgent(home, &fake, port);
  ASSERT_TRUE(home.waitForLog(httpLine())) << home.root();

  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string bearer = std::string("Authorization: Bearer ") + kSecret + "\r\n";
  struct Case {
    std::string name;
    std::string head;
    std::string statusLine;
  };
  const std::vector<Case> cases = {
      {"signed length", "POST /rpc HTTP/1.1\r\n" + host + bearer + "Content-Length: +46\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"blank before the colon", "POST /rpc HTTP/1.1\r\n" + host + bearer + "Content-Length : 46\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"bare line feeds", "POST /rpc HTTP/1.1\n" + std::string("Host: 127.0.0.1:") + std::to_string(port) + "\n\n",
       "HTTP/1.1 400 Bad Request"},
      {"rebound host with the secret",
       "POST /rpc HTTP/1.1\r\nHost: rebound.example:" + std::to_string(port) + "\r\n" + bearer +
           "Content-Length: 46\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"loopback host on another port",
       "POST /rpc HTTP/1.1\r\nHost: localhost:" + std::to_string(port + 1) + "\r\n" + bearer +
           "Content-Length: 46\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
  };
  for (const auto& c : cases) {
    auto client = quorlin::testing::SocketClient::tcp(port);
    ASSERT_TRUE(client.write(c.head)) << c.name;
    bool closed = false;
    std::string reply = client.readUntilClosed(&closed, kPatience);
    EXPECT_TRUE(closed) << c.name;
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.statusLine) << c.name << ": " << reply;
  }
}

TEST_F(HTTPRefusalProcessTest, TakenPortIsToldOnStandardError) {
  FileDescriptor other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(other.get(), 4), 0);

  auto agent = startAgent(home, &fake, port);
  ASSERT_TRUE(home.waitForLog("mcp: HTTP start failed: ")) << home.root();
  const std::string told = "QuorlinAgent: HTTP port " + std::to_string(port) +
                           " on 127.0.0.1 is taken by another program; MCP clients that connect to it would hand "
                           "it their bearer secret; trying again in 5 s, then at most every 60 s\n";
  std::string output;
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (output.find(told) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream file(home.root() / "agent.out");
    output.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(output.find(told), std::string::npos) << output;
}

}  // namespace
