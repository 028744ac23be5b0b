// The agent under load on both transports: peers that trickle their heads, a client that
// pipelines thousands of requests, more socket clients than the socket serves at once.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <system_error>
#include <thread>

#include "QuorlinAgent/platform/HttpClient.h"
#include "e2e/AgentHarness.h"
#include "e2e/LauncherClient.h"
#include "support/Eventually.h"
#include "support/UnixLineClient.h"
#include "support/procfs/ProcessReadings.h"

using namespace quorlin::e2e;
using quorlin::testing::eventually;
using quorlin::testing::UnixLineClient;

namespace {

constexpr const char* kUser = "auth0|e2e-load";
constexpr const char* kSecret = "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9";
const std::string kToolsList = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";

std::string listSheets(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"gravellion_list_sheets","arguments":{}}})";
}

int connectTCP(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Peers that each send an HTTP head one byte a second and never finish it; a peer the agent
// closes connects again at the next tick, as a hostile client would.
class SlowHeadSenders {
 public:
  SlowHeadSenders(std::uint16_t port, int count) : port_(port), peers_(static_cast<std::size_t>(count)) {
    thread_ = std::thread([this] { run(); });
  }
  ~SlowHeadSenders() {
    stop_ = true;
    thread_.join();
    for (auto& peer : peers_)
      if (peer.fd >= 0) ::close(peer.fd);
  }
  int ticks() const { return ticks_; }
  int closedByAgent() const { return closedByAgent_; }

 private:
  struct Peer {
    int fd = -1;
    std::size_t sent = 0;
  };
  static constexpr std::string_view kHead =
      "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";

  bool closed(int fd) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 0) != 1) return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
  }

  void run() {
    while (!stop_) {
      for (auto& peer : peers_) {
        if (peer.fd >= 0 && closed(peer.fd)) {
          ::close(peer.fd);
          peer.fd = -1;
          ++closedByAgent_;
        }
        if (peer.fd < 0) {
          peer.fd = connectTCP(port_);
          peer.sent = 0;
        }
        if (peer.fd >= 0 && peer.sent < kHead.size())
          ::send(peer.fd, kHead.data() + peer.sent++, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      ++ticks_;
      for (int i = 0; i < 100 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::uint16_t port_;
  std::vector<Peer> peers_;
  std::atomic<bool> stop_{false};
  std::atomic<int> ticks_{0};
  std::atomic<int> closedByAgent_{0};
  std::thread thread_;
};

// One HTTP request on a connection of its own, written and read without blocking.
struct ConcurrentExchange {
  int fd = -1;
  std::string request;
  std::size_t sent = 0;
  std::string reply;
  bool ended = false;

  short events() const {
    if (ended) return 0;
    return static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0));
  }
  void write() {
    ssize_t count = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (count > 0) sent += static_cast<std::size_t>(count);
  }
  void read() {
    char buffer[16384];
    ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count > 0) reply.append(buffer, static_cast<std::size_t>(count));
    else if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) ended = true;
  }
};

// An agent signed in with MCP access granted: both transports up.
struct TransportLoadProcessTest : ::testing::Test {
  TestHome home;
  FakeServices fake{home};
  std::uint16_t port = freePort();
  std::unique_ptr<ChildProcess> agent;

  void SetUp() override {
    signInWithStoredAccess(fake, home, kUser);
    storeBearerSecret(home, kSecret);
    agent = startAgent(home, &fake, port);
    ASSERT_TRUE(home.waitForLog("mcp: UDS listening at " + home.socketPath().string())) << home.root();
    ASSERT_TRUE(home.waitForLog("mcp: HTTP listening on 127.0.0.1:" + std::to_string(port))) << home.root();
  }

  // `count` socket connections the agent took in (each answered once), held until dropped.
  std::vector<std::unique_ptr<UnixLineClient>> holdSocketConnections(int count) {
    std::vector<std::unique_ptr<UnixLineClient>> held;
    for (int i = 0; i < count; ++i) {
      auto client = UnixLineClient::connect(home.socketPath().string());
      EXPECT_TRUE(client.has_value()) << i;
      if (!client) break;
      // An answer shows the agent took this one in.
      EXPECT_TRUE(client->sendLine(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})")) << i;
      EXPECT_TRUE(client->readLine().has_value()) << i;
      held.push_back(std::make_unique<UnixLineClient>(std::move(*client)));
    }
    return held;
  }
};

TEST_F(TransportLoadProcessTest, PeersTricklingTheirHeadsLeaveRoomForAnAuthenticatedRequest) {
  SlowHeadSenders slow(port, 100);
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (slow.ticks() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  // Well inside the head's own deadline: only room made at the cap lets this through.
  quorlin::platform::HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/rpc";
  request.body = kToolsList;
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", std::string("Bearer ") + kSecret}};
  request.timeout = kPatience;
  auto reply = quorlin::platform::makeCurlSend()(request);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_FALSE(Json::parse(reply.body)["result"]["tools"].empty());
  // The agent was full of them: it closed some of them to let others in.
  EXPECT_GT(slow.closedByAgent(), 0);
}

// Each HTTP request is a connection of its own: five times more at once than the listener
// serves wait to be accepted, and every one is answered, none cut off as a slow head.
TEST_F(TransportLoadProcessTest, ThreeHundredConcurrentCallsOverHTTPAreEachAnsweredWithTheirId) {
  constexpr int kCalls = 300;
  std::vector<ConcurrentExchange> exchanges(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    auto& exchange = exchanges[static_cast<std::size_t>(i)];
    std::string body = listSheets(i + 1);
    exchange.request = "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nContent-Type: application/json\r\nAuthorization: Bearer " + kSecret +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    exchange.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int connected = ::connect(exchange.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ASSERT_TRUE(connected == 0 || errno == EINPROGRESS) << i << ": " << std::generic_category().message(errno);
  }

  // Until every call has its reply and its end, or none moved a byte for the patience.
  quorlin::testing::ProgressWatch moving({[&] {
    std::uint64_t bytes = 0;
    for (const auto& exchange : exchanges) bytes += exchange.sent + exchange.reply.size();
    return bytes;
  }});
  for (;;) {
    std::vector<pollfd> entries;
    entries.reserve(exchanges.size());
    for (auto& exchange : exchanges) entries.push_back({exchange.fd, exchange.events(), 0});
    bool anyOpen = std::any_of(entries.begin(), entries.end(), [](const pollfd& entry) { return entry.events != 0; });
    if (!anyOpen || moving.stillFor(kPatience)) break;
    ::poll(entries.data(), entries.size(), 100);
    for (std::size_t i = 0; i < exchanges.size(); ++i) {
      if (entries[i].revents & POLLOUT) exchanges[i].write();
      if (entries[i].revents & (POLLIN | POLLHUP | POLLERR)) exchanges[i].read();
    }
  }

  int answered = 0;
  for (int i = 0; i < kCalls; ++i) {
    auto& exchange = exchanges[static_cast<std::size_t>(i)];
    ::close(exchange.fd);
    std::size_t bodyStart = exchange.reply.find("\r\n\r\n");
    bool ok = exchange.reply.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && bodyStart != std::string::npos &&
              Json::parse(exchange.reply.substr(bodyStart + 4), nullptr, false).value("id", 0) == i + 1;
    EXPECT_TRUE(ok) << "call " << i + 1 << " got: " << exchange.reply.substr(0, 200);
    answered += ok;
  }
  EXPECT_EQ(answered, kCalls);
}

TEST_F(TransportLoadProcessTest, SixThousandPipelinedRequestsAreAllAnsweredOnAFewDozenThreads) {
  constexpr int kRequests = 6000;
  auto client = UnixLineClient::connect(home.socketPath().string());
  ASSERT_TRUE(client.has_value());

  std::atomic<bool> done{false};
  std::atomic<long> peakThreads{0};
  std::thread sampler([&] {
    while (!done) {
      peakThreads =
          std::max(peakThreads.load(), quorlin::testing::processStatusValue(agent->pid(), "Threads").value_or(0));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // Written from a thread of its own: the agent reads on only as it answers.
  std::thread writer([&] {
    for (int id = 1; id <= kRequests; ++id)
      if (!client->sendLine(listSheets(id))) return;
  });

  std::set<int> answered;
  while (answered.size() < static_cast<std::size_t>(kRequests)) {
    auto line = client->readLine(kPatience);
    if (!line) break;
    Json reply = Json::parse(*line);
    EXPECT_TRUE(reply.contains("result")) << *line;
    answered.insert(reply["id"].get<int>());
  }
  done = true;
  writer.join();
  sampler.join();
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kRequests));
  EXPECT_LE(peakThreads.load(), 64) << "threads at the peak of the burst";
}

// 64 connections opened and forgotten do not lock a new client out: at the cap the one idle
// longest closes for it, and the others stay.
TEST_F(TransportLoadProcessTest, SocketClientAtTheCapIsServedAndTheConnectionIdleLongestCloses) {
  auto held = holdSocketConnections(64);
  ASSERT_EQ(held.size(), 64u);

  auto late = UnixLineClient::connect(home.socketPath().string());
  ASSERT_TRUE(late.has_value());
  ASSERT_TRUE(late->sendLine(kToolsList));
  auto reply = late->readLine();
  ASSERT_TRUE(reply.has_value()) << "a client was locked out by idle connections";
  EXPECT_FALSE(Json::parse(*reply)["result"]["tools"].empty()) << *reply;
  EXPECT_TRUE(held.front()->closedWithin(kPatience)) << "the connection idle longest stayed";
  ASSERT_TRUE(held.back()->sendLine(kToolsList));
  EXPECT_TRUE(held.back()->readLine().has_value()) << "a connection idle for less was closed";
}

// Connections that are not idle (here each is in the middle of a line) are never closed for a
// newcomer: it waits in the backlog, its request neither lost nor answered twice, until one frees.
TEST_F(TransportLoadProcessTest, SocketClientBeyondTheCapOfBusyConnectionsIsAnsweredOnceOneFrees) {
  auto held = holdSocketConnections(64);
  ASSERT_EQ(held.size(), 64u);
  for (auto& client : held) ASSERT_TRUE(client->sendBytes(R"({"jsonrpc":"2.0",)"));

  auto late = UnixLineClient::connect(home.socketPath().string());
  ASSERT_TRUE(late.has_value());
  ASSERT_TRUE(late->sendLine(kToolsList));
  EXPECT_FALSE(late->readLine(std::chrono::milliseconds(300)).has_value());

  held.front().reset();  // one held connection leaves
  auto reply = late->readLine();
  ASSERT_TRUE(reply.has_value()) << "the request was lost";
  EXPECT_FALSE(Json::parse(*reply)["result"]["tools"].empty()) << *reply;
}

// The same through the launcher, as an MCP client meets a full agent: its first request is
// answered once, whether an idle connection makes room or a busy one frees.
TEST_F(TransportLoadProcessTest, LaunchersFirstRequestAtTheCapIsAnsweredOnce) {
  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "busy connections" : "idle connections");
    auto held = holdSocketConnections(64);
    ASSERT_EQ(held.size(), 64u);
    if (busy) {
      for (auto& client : held) ASSERT_TRUE(client->sendBytes(R"({"jsonrpc":"2.0",)"));
    }

    auto launcher = startLauncher(home);
    ASSERT_TRUE(launcher->writeInput(kToolsList + "\n"));
    if (busy) {
      EXPECT_FALSE(launcher->readLine(std::chrono::milliseconds(300)).has_value());
      held.front().reset();
    }
    auto reply = launcher->readLine();
    ASSERT_TRUE(reply.has_value()) << "the request was lost";
    EXPECT_FALSE(Json::parse(*reply)["result"]["tools"].empty()) << *reply;
    EXPECT_FALSE(launcher->readLine(std::chrono::milliseconds(300)).has_value()) << "a second reply";
  }
}

// The resident set of the agent, sampled on a thread of its own: its peak above a baseline.
class ResidentPeak {
 public:
  explicit ResidentPeak(pid_t pid, std::chrono::milliseconds every = std::chrono::milliseconds(5))
      : pid_(pid), baseline_(residentKiB(pid)), peak_(baseline_) {
    thread_ = std::thread([this, every] {
      while (!done_) {
        peak_ = std::max(peak_.load(), residentKiB(pid_));
        std::this_thread::sleep_for(every);
      }
    });
  }
  long peakKiB() const { return peak_; }
  long nowKiB() const { return residentKiB(pid_); }
  ~ResidentPeak() {
    done_ = true;
    thread_.join();
  }
  long growthKiB() const { return peak_ - baseline_; }
  long currentGrowthKiB() const { return residentKiB(pid_) - baseline_; }
  std::string describe() const {
    return "agent resident set grew from " + std::to_string(baseline_) + " KiB to " + std::to_string(peak_) +
           " KiB (now " + std::to_string(residentKiB(pid_)) + " KiB)";
  }

 private:
  pid_t pid_;
  long baseline_;
  std::atomic<long> peak_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

std::string getBigSheet(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"gravellion_get_sheet","arguments":{"sheetId":"big"}}})";
}

std::string httpPost(std::uint16_t port, const std::string& body) {
  return "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nAuthorization: Bearer " + kSecret +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Reads lines from `fd` until `replies` came or none came for kPatience; the lines counted.
int readRepliesWhileTheyCome(int fd, int replies) {
  std::vector<char> chunk(1 << 20);
  int lines = 0;
  while (lines < replies) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(kPatience.count())) <= 0) break;
    ssize_t count = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (count <= 0) break;
    lines += static_cast<int>(std::count(chunk.begin(), chunk.begin() + count, '\n'));
  }
  return lines;
}

int connectUnix(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes `lines` whole on `fd` from a thread of its own, as a client that pipelines does.
std::thread writeLines(int fd, std::function<std::string(int)> line, int count) {
  return std::thread([fd, line = std::move(line), count] {
    for (int i = 1; i <= count; ++i) {
      std::string bytes = line(i) + "\n";
      for (std::size_t sent = 0; sent < bytes.size();) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
    }
  });
}

struct UnreadRepliesProcessTest : TransportLoadProcessTest {
  void SetUp() override {
    // The sanitizer build keeps up to 256 MiB of freed memory resident by design (its
    // quarantine), and hands freed pages back only when asked to: a small quarantine and a
    // release every second let the resident set show what the agent itself holds.
    home.setEnvironment("ASAN_OPTIONS", "quarantine_size_mb=8:allocator_release_to_os_interval_ms=1000");
    TransportLoadProcessTest::SetUp();
  }

  // A sheet of 20,000 items, "big": its reply is some 4.7 MB.
  void importBigSheet() {
    Json categories = Json::array();
    for (int i = 0; i < 20'000; ++i) {
      if (i % 100 == 0)
        categories.push_back({{"name", "Category " + std::to_string(i / 100)}, {"items", Json::array()}});
      categories.back()["items"].push_back({{"name", "Item " + std::to_string(i)},
                                            {"qty", i % 7 + 1},
                                            {"notes", "a note of some length for item " + std::to_string(i)}});
    }
    ASSERT_TRUE(importSheetThroughTheSocket(home, agent->pid(), "big", "Big", categories));
  }

  static constexpr int kClients = 8;
  static constexpr int kCopies = 16;
  std::vector<int> clients;

  void TearDown() override {
    for (int fd : clients) ::close(fd);
    TransportLoadProcessTest::TearDown();
  }

  // The clients send their requests and read nothing until the agent has stood still a while;
  // what it then holds for them is told.
  void askAndLeaveUnread(ResidentPeak& resident) {
    std::vector<std::thread> writers;
    for (int c = 0; c < kClients; ++c) {
      int fd = connectUnix(home.socketPath());
      ASSERT_GE(fd, 0);
      clients.push_back(fd);
      writers.push_back(writeLines(fd, getBigSheet, kCopies));
    }
    for (auto& writer : writers) writer.join();
    long last = -1;
    auto stillSince = std::chrono::steady_clock::now();
    for (auto start = stillSince; std::chrono::steady_clock::now() - start < kPatience &&
                                  std::chrono::steady_clock::now() - stillSince < std::chrono::seconds(3);) {
      if (std::abs(resident.currentGrowthKiB() - last) > 1024) {
        last = resident.currentGrowthKiB();
        stillSince = std::chrono::steady_clock::now();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::cout << "[ measured ] 8 x 16 unread sheets: " << resident.describe() << "\n";
  }

  // However slowly the build under test makes the replies, a reader gives up only when none
  // comes for a minute.
  void expectEveryReply(const std::vector<int>& answered) {
    for (int c = 0; c < kClients; ++c) EXPECT_EQ(answered[c], kCopies) << "client " << c;
  }
};

// Before the listener bounded what waits for a peer, these requests took the agent from 33 MB
// to 1.3 GB: every reply was queued for a client that read none.
TEST_F(UnreadRepliesProcessTest, AClientThatReadsNothingHoldsNoMoreThanTheBoundAndThenGetsEveryReply) {
  constexpr int kRequests = 60'000;
  // While nothing is read: the bound on what waits for the peer (2 MiB, held in a string that
  // may double), the replies in flight when it was passed, the requests read ahead behind the
  // connection's share (2 MiB, its input string may double too) and, in the sanitizer build, its
  // quarantine (8 MiB). The agent grows by 4 MiB in a plain build.
  constexpr long kUnreadGrowthLimitKiB = 24 * 1024;
  // While the client reads, the agent answers at full speed on its request workers, whose
  // allocator arenas keep some of what they used: tens of MiB, against the 1.3 GB of the fault.
  constexpr long kReadingGrowthLimitKiB = 256 * 1024;
  auto client = UnixLineClient::connect(home.socketPath().string());
  ASSERT_TRUE(client.has_value());
  // The agent's own first use of the tools' descriptions happens before the baseline.
  ASSERT_TRUE(client->sendLine(kToolsList));
  ASSERT_TRUE(client->readLine().has_value());

  ResidentPeak resident(agent->pid());
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int id = 1; id <= kRequests; ++id) {
      if (!client->sendLine(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/list"})")) return;
      ++written;
    }
  });

  // Nothing is read until the writer has stood still a while: blocked because the agent stopped
  // reading, or done because it read everything (the fault) and queued the replies.
  constexpr auto kStill = std::chrono::seconds(3);
  int seen = -1;
  auto stillSince = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - stillSince < kStill && resident.growthKiB() < kUnreadGrowthLimitKiB) {
    if (written != seen) {
      seen = written;
      stillSince = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LT(written.load(), kRequests) << "the agent read every request of a client that reads nothing";
  EXPECT_LT(resident.growthKiB(), kUnreadGrowthLimitKiB) << resident.describe();

  // Reading resumes the connection: every request is answered, and memory stays flat.
  std::vector<bool> answeredIDs(kRequests + 1);
  int answered = 0;
  while (answered < kRequests) {
    auto line = client->readLine(kPatience);
    if (!line) break;
    // Keys go out in order: the id comes first.
    int id = line->rfind(R"({"id":)", 0) == 0 ? std::atoi(line->c_str() + 6) : 0;
    if (id < 1 || id > kRequests || answeredIDs[id]) {
      ADD_FAILURE() << "reply " << answered << ": " << line->substr(0, 80);
      break;
    }
    answeredIDs[id] = true;
    ++answered;
  }
  writer.join();
  EXPECT_EQ(answered, kRequests);
  EXPECT_LT(resident.growthKiB(), kReadingGrowthLimitKiB) << resident.describe();
}

// Reads replies from `fd` at about `bytesPerSecond`, until `replies` lines came or `limit` passed;
// the lines counted.
int readRepliesAt(int fd, std::size_t bytesPerSecond, int replies, std::chrono::seconds limit) {
  constexpr std::size_t kChunk = 64 * 1024;
  std::vector<char> chunk(kChunk);
  int lines = 0;
  auto start = std::chrono::steady_clock::now();
  std::size_t total = 0;
  while (lines < replies && std::chrono::steady_clock::now() - start < limit) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 1000) <= 0) continue;
    ssize_t count = ::recv(fd, chunk.data(), kChunk, 0);
    if (count <= 0) break;
    total += static_cast<std::size_t>(count);
    lines += static_cast<int>(std::count(chunk.begin(), chunk.begin() + count, '\n'));
    // Keep to the rate: sleep until the bytes read so far are due.
    auto due = start + std::chrono::microseconds(total * 1'000'000 / bytesPerSecond);
    std::this_thread::sleep_until(due);
  }
  return lines;
}

// Before a connection let go of what its peer had taken, a client reading at 10 MB/s made the
// agent keep every byte already sent to it: it grew by the bytes read, 33 to 453 MB in 45 s.
TEST_F(UnreadRepliesProcessTest, AClientThatReadsSlowlyCostsOnlyWhatItHasNotTakenYet) {
  constexpr int kRequests = 8'000;
  constexpr auto kRate = 10 * 1024 * 1024;
  // Once the client has read a while, the agent holds what it has not taken yet and no more: it
  // stays flat while the client reads on (the fault grew by the bytes read, 10 MB each second).
  // First, the replies queued for it (2 MiB), the budget's reckoning of those running and the
  // allocator's slack (with the sanitizer's quarantine and shadow, more).
  constexpr long kFirstGrowthLimitKiB = (kSanitized ? 64 : 40) * 1024;
  // The sanitizer's allocator swings by some 20 MiB as it recycles its quarantine.
  constexpr long kLaterGrowthLimitKiB = (kSanitized ? 40 : 12) * 1024;
  int fd = connectUnix(home.socketPath());
  ASSERT_GE(fd, 0);
  std::string first = kToolsList + "\n";
  ASSERT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
  ASSERT_EQ(readRepliesAt(fd, 100 * 1024 * 1024, 1, std::chrono::seconds(60)), 1);

  ResidentPeak resident(agent->pid());
  auto writer = writeLines(
      fd, [](int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/list"})"; },
      kRequests);
  int answered = readRepliesAt(fd, kRate, kRequests, std::chrono::seconds(3));
  long afterFirst = resident.currentGrowthKiB();
  EXPECT_LT(resident.growthKiB(), kFirstGrowthLimitKiB) << resident.describe() << " while " << answered << " were read";
  answered += readRepliesAt(fd, kRate, kRequests - answered, std::chrono::seconds(6));
  EXPECT_GT(answered, 1000) << "the client hardly got replies";
  EXPECT_LT(resident.currentGrowthKiB() - afterFirst, kLaterGrowthLimitKiB)
      << resident.describe() << "; " << afterFirst << " KiB after 3 s, while " << answered << " were read";
  std::cout << "[ measured ] slow reader: " << resident.describe() << ", " << afterFirst << " KiB after 3 s, "
            << answered << " replies read\n";
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  ::close(fd);
}

// Replies of requests already running count against the bounds: eight clients that each ask for
// sixteen copies of a 20,000-item sheet (3.5 MB each) and read none used to grow the agent by
// 865 MB, every reply queued whole. Now a request waits while what it would add does not fit; once
// the clients read, in whatever order, each gets every reply.
TEST_F(UnreadRepliesProcessTest, EightClientsLeavingLargeRepliesUnreadHoldABoundedAmountThenGetThemAll) {
  // What the agent holds once it stands still: the budget's replies (32 MiB) and about one reply
  // more per client, the first request's documents and what the allocator keeps among them. The
  // fault held 865 MB. Under the sanitizers the allocator keeps what the calls built and its
  // shadow maps it: some half again, still far from the fault's.
  constexpr long kGrowthLimitKiB = (kSanitized ? 560 : 320) * 1024;
  importBigSheet();
  ResidentPeak resident(agent->pid());
  askAndLeaveUnread(resident);
  EXPECT_LT(resident.currentGrowthKiB(), kGrowthLimitKiB) << resident.describe();

  std::vector<std::thread> readers;
  std::vector<int> answered(kClients);
  for (int c = 0; c < kClients; ++c)
    readers.emplace_back([&, c] { answered[c] = readRepliesWhileTheyCome(clients[c], kCopies); });
  for (auto& reader : readers) reader.join();
  expectEveryReply(answered);
  // While they read, the whole agent stays far below the fault's 879 MB, and once the replies
  // are taken it hands their memory back. Its peak is the budget's replies beside the requests
  // being built, each of which also holds the sheet's documents (some 25 MB), and what the
  // allocator keeps of them on the threads that built them: 226-296 MB on an idle machine, up to
  // 366 MB beside eight busy loops, where the readers are slow and more threads take part.
  constexpr long kPeakLimitKiB = 440 * 1024;
  std::cout << "[ measured ] 8 x 16 unread sheets: peak " << resident.peakKiB() << " KiB\n";
  if (!kSanitized) {
    EXPECT_LT(resident.peakKiB(), kPeakLimitKiB) << resident.describe();
    auto taken = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return resident.nowKiB() < 120 * 1024; }))
        << resident.nowKiB() << " KiB once every reply was taken; " << resident.describe();
    std::cout << "[ measured ] 8 x 16 unread sheets: under 120 MB "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - taken).count()
              << " ms after the last reply was taken\n";
  }
}

// Read one client after another, while the others still read nothing: the replies the others
// hold never keep the reading client waiting, nor does the order its requests came in.
TEST_F(UnreadRepliesProcessTest, EightClientsLeavingLargeRepliesUnreadGetThemAllReadOneAfterAnother) {
  importBigSheet();
  ResidentPeak resident(agent->pid());
  askAndLeaveUnread(resident);
  std::vector<int> answered(kClients);
  std::cout << "[ measured ] 8 x 16 unread sheets read one client after another, ms per client:";
  for (int c = 0; c < kClients; ++c) {
    auto start = std::chrono::steady_clock::now();
    answered[c] = readRepliesWhileTheyCome(clients[c], kCopies);
    std::cout
        << " "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  }
  std::cout << "\n";
  expectEveryReply(answered);
}

// Each connection leaving one large reply unread used to get it built whatever the budget, as a
// connection holding nothing: 64 socket and 64 HTTP connections took the agent to 1,158 MB, and
// a small call waited up to 21 s. Now replies being built count too: the agent holds the budget
// and a few replies past it, and a small call is answered at once throughout.
TEST_F(UnreadRepliesProcessTest, ManyConnectionsEachLeavingALargeReplyUnreadHoldTheBudgetWhileSmallCallsAreAnswered) {
  constexpr int kSocketPeers = 60;
  // The HTTP listener takes 64 connections: the last is the small caller's.
  constexpr int kHTTPPeers = 63;
  constexpr long kPeakLimitKiB = 300 * 1024;
  constexpr long kAfterLimitKiB = 120 * 1024;
  importBigSheet();
  // The small call's kind is known, as in an agent that has served a while.
  auto prober = [&] {
    int fd = connectTCP(port);
    std::string request = httpPost(port, listSheets(1));
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    bool answered = readRepliesWhileTheyCome(fd, 1) > 0;
    ::close(fd);
    return answered;
  };
  ASSERT_TRUE(prober());

  ResidentPeak resident(agent->pid(), std::chrono::milliseconds(250));
  std::vector<int> peers;
  for (int i = 0; i < kSocketPeers; ++i) {
    peers.push_back(connectUnix(home.socketPath()));
    std::string line = getBigSheet(1) + "\n";
    ASSERT_EQ(::send(peers.back(), line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  }
  for (int i = 0; i < kHTTPPeers; ++i) {
    peers.push_back(connectTCP(port));
    std::string request = httpPost(port, getBigSheet(1));
    ASSERT_EQ(::send(peers.back(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }
  // While they hold what the agent lets them, the small call over HTTP is answered each time; how
  // fast is a figure of the reply-memory benchmark, not of a test that must hold on a busy machine.
  std::chrono::milliseconds slowest{0};
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(prober());
    slowest = std::max(slowest,
                       std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  long peak = resident.peakKiB();
  for (int fd : peers) ::close(fd);
  // The replies go with their connections, and the heap hands their memory back: those whose
  // peers left before their turn were never built.
  auto closed = std::chrono::steady_clock::now();
  bool handedBack = kSanitized || eventually([&] { return resident.nowKiB() < kAfterLimitKiB; });
  std::cout << "[ measured ] " << kSocketPeers << " socket + " << kHTTPPeers << " HTTP unread sheets: peak " << peak
            << " KiB, " << resident.nowKiB() << " KiB "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closed).count()
            << " ms after they closed, small call answered within " << slowest.count() << " ms\n";
  if (!kSanitized) {
    EXPECT_LT(peak, kPeakLimitKiB) << resident.describe();
    EXPECT_TRUE(handedBack) << resident.describe();
  }
}

// Another process of the user's opens connections without end, each taking the place of the one
// idle longest at the cap: the launcher's connection, idle between its client's calls, gives way
// again and again, now and then just as the client sends. Every call is still answered, once.
TEST_F(TransportLoadProcessTest, ThroughTheLauncherEveryCallIsAnsweredWhileAnotherProcessOpensConnectionsWithoutEnd) {
  std::atomic<bool> done{false};
  std::thread opener([&] {
    std::vector<int> open;
    while (!done.load()) {
      int fd = connectUnix(home.socketPath());
      if (fd >= 0) open.push_back(fd);
      if (open.size() > 900) {
        for (int held : open) ::close(held);
        open.clear();
      }
    }
    for (int held : open) ::close(held);
  });
  auto launcher = startLauncher(home);
  constexpr int kCalls = 200;
  int answered = 0;
  for (int id = 1; id <= kCalls; ++id) {
    ASSERT_TRUE(launcher->writeInput(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                                     R"(,"method":"tools/list"})"
                                     "\n"));
    auto reply = launcher->readLine();
    if (!reply) break;
    if (Json::parse(*reply)["id"] != id) break;  // a reply twice, or another's
    ++answered;
    // Idle a moment, as a client is between calls: long enough for the opener to make its
    // connection the one idle longest.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  done = true;
  opener.join();
  EXPECT_EQ(answered, kCalls) << home.root();
  std::ifstream errors(home.root() / "launcher.err");
  std::string line;
  int connections = 0;
  while (std::getline(errors, line)) connections += line.find("connected (gen") != std::string::npos;
  std::cout << "[ measured ] " << kCalls << " calls through the launcher on " << connections << " connections\n";
}

}  // namespace
