#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "QuorlinAgent/platform/FileDescriptor.h"
#include "e2e/AgentHarness.h"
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

// VmRSS of a process in KiB; 0 when it cannot be read.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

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

  std::vector<PushingClient> clients(kClients);
  for (std::size_t i = 0; i < kClients; ++i) {
    clients[i].fd = connectNonBlocking(port);
    ASSERT_TRUE(clients[i].fd) << i;
    std::string bearer = i % 2 == 0 ? "" : "Authorization: Bearer not-the-secret\r\n";
    clients[i].head = "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nContent-Type: application/json\r\n" + bearer +
                      "Content-Length: " + std::to_string(kDeclaredBody) + "\r\n\r\n";
  }

  const std::string chunk(256 * 1024, 'x');
  const long startKiB = residentKiB(agent->pid());
  long peakKiB = startKiB;
  auto deadline = std::chrono::steady_clock::now() + kPatience * 4;
  for (;;) {
    std::vector<pollfd> entries;
    for (auto& client : clients) entries.push_back({client.fd.get(), client.events(), 0});
    bool anyOpen = false;
    for (auto& entry : entries) anyOpen = anyOpen || entry.events != 0;
    if (!anyOpen || std::chrono::steady_clock::now() >= deadline) break;
    ::poll(entries.data(), entries.size(), 100);
    for (std::size_t i = 0; i < kClients; ++i) {
      if (entries[i].revents & (POLLIN | POLLHUP | POLLERR)) clients[i].read();
      if ((entries[i].revents & POLLOUT) && !clients[i].replied) clients[i].write(chunk);
    }
    peakKiB = std::max(peakKiB, residentKiB(agent->pid()));
  }

  for (std::size_t i = 0; i < kClients; ++i) {
    EXPECT_TRUE(clients[i].ended) << i;
    EXPECT_EQ(clients[i].reply.substr(0, clients[i].reply.find("\r\n")), "HTTP/1.1 401 Unauthorized") << i;
    EXPECT_NE(clients[i].reply.find("\r\nWWW-Authenticate: Bearer\r\n"), std::string::npos) << i;
  }
  EXPECT_LT(peakKiB - startKiB, kRSSGrowthLimitKiB)
      << "agent resident set grew from " << startKiB << " KiB to " << peakKiB << " KiB";
  EXPECT_EQ(postRPC(port, kSecret, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})").status, 503);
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
