// Peers whose unfinished lines and bodies together pass what a listener holds of what its peers sent
// (ConnectionLimits::maxHeldInputBytes): each of them is read in its turn and answered, a new
// client's call is answered while they wait, and what peers that left sent behind them is stored as
// it is read, not at the agent's stop.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QuorlinAgent/net/ConnectionLimits.h"
#include "QuorlinAgent/net/PeerUnread.h"
#include "e2e/Chunk.h"
#include "e2e/SignedInAgentTest.h"
#include "support/ProgressWatch.h"

using namespace quorlin::e2e;
using quorlin::testing::Progress;
using quorlin::testing::ProgressWatch;

namespace {

constexpr const char* kUser = "auth0|e2e-held-bound";
constexpr const char* kSecret = "7e1f0a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7";
// What each of the agent's listeners holds of what its peers sent before it reads them in turn: the
// socket's and the HTTP listener's are the default.
const std::uint64_t kHeldBound = quorlin::net::ConnectionLimits{}.maxHeldInputBytes;
// A new client's ordinary call: more than the 4 KiB a peer holding nothing is read at a time once
// the bound is passed, far less than what the peers ahead of it hold.
constexpr std::size_t kCallPadBytes = 10'000;

// A `ping` whose params carry `padBytes` of padding: a line as large as a client makes it, which
// the agent answers at once whatever it carries.
std::string pingRequest(const std::string& id, std::size_t padBytes) {
  return R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"ping","params":{"pad":")" + std::string(padBytes, 'p') +
         R"("}})";
}

std::string httpPost(std::uint16_t port, const std::string& body) {
  return "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nAuthorization: Bearer " + kSecret +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

int connectUnix(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  return -1;
}

int connectTCP(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 || errno == EINPROGRESS) return fd;
  ::close(fd);
  return -1;
}

// One client's connection, written and read without blocking by the test's one loop: its request,
// sent `copies` times in a row (each once the reply to the one before has come), of which the last
// `withheld` bytes wait until the test lets them go, and what came back.
class Peer {
 public:
  Peer(int fd, std::string request, std::size_t withheld = 0, int copies = 1)
      : fd_(fd), request_(std::move(request)), withheld_(withheld), copies_(copies) {}
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void letWithheldGo() { withheld_ = 0; }

  short events() {
    if (ended_) return 0;
    if (sentOfCopy_ == request_.size() && started_ < copies_ && lines_ >= started_) {
      ++started_;
      sentOfCopy_ = 0;
    }
    return static_cast<short>(POLLIN | (sentOfCopy_ < request_.size() - withheld_ && !writeFailed_ ? POLLOUT : 0));
  }
  void write() {
    std::size_t upTo = request_.size() - withheld_;
    if (sentOfCopy_ >= upTo) return;
    ssize_t count = ::send(fd_, request_.data() + sentOfCopy_, upTo - sentOfCopy_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count > 0) {
      sentOfCopy_ += static_cast<std::size_t>(count);
      sent_ += static_cast<std::uint64_t>(count);
    } else if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      writeFailed_ = true;
    }
  }
  void read() {
    char chunk[65536];
    ssize_t count = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (count > 0) {
      replies_.append(chunk, static_cast<std::size_t>(count));
      lines_ += static_cast<int>(std::count(chunk, chunk + count, '\n'));
    } else if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      ended_ = true;
    }
  }

  int fd() const { return fd_; }
  // Every byte the socket took.
  std::uint64_t sent() const { return sent_; }
  // What the agent has read of that (the rest waits in its socket). A request answered was read
  // whole, even once its connection has closed and the kernel no longer tells.
  std::uint64_t takenByAgent() {
    if (copies_ == 1 && sentOfCopy_ == request_.size() && !replies_.empty()) return sent_;
    auto unread = quorlin::net::unreadByPeer(fd_);
    if (unread && *unread <= sent_) taken_ = std::max(taken_, sent_ - *unread);
    return taken_;
  }
  // Whole lines that came back: on the agent's socket, one a reply.
  int lines() const { return lines_; }
  const std::string& replies() const { return replies_; }
  bool ended() const { return ended_; }
  // For a failure's message: what it sent and got.
  std::string describe() const {
    return std::to_string(sent_) + " bytes sent, " + (ended_ ? "ended" : "open") + ", got " +
           std::to_string(replies_.size()) + " bytes: " + replies_.substr(0, 200);
  }
  // The id of the one reply line of a socket client, or of an HTTP reply's body once the
  // connection ended; null when it is no 200 (HTTP) or no answer with a result.
  Json answeredID(bool http) const {
    std::string body = replies_;
    if (http) {
      std::size_t bodyStart = replies_.find("\r\n\r\n");
      if (!ended_ || replies_.rfind("HTTP/1.1 200 ", 0) != 0 || bodyStart == std::string::npos) return nullptr;
      body = replies_.substr(bodyStart + 4);
    } else if (lines_ != 1) {
      return nullptr;
    }
    Json reply = Json::parse(body, nullptr, false);
    return reply.is_object() && reply.contains("result") ? reply.value("id", Json()) : Json();
  }

 private:
  int fd_;
  std::string request_;
  std::size_t withheld_;
  int copies_;
  int started_ = 1;
  std::size_t sentOfCopy_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t taken_ = 0;
  bool writeFailed_ = false;
  std::string replies_;
  int lines_ = 0;
  bool ended_ = false;
};

// The test's clients, all driven by one poll loop on the test's thread.
class Peers {
 public:
  Peer& add(int fd, std::string request, std::size_t withheld = 0, int copies = 1) {
    EXPECT_GE(fd, 0) << "the agent refused a connection";
    peers_.push_back(std::make_unique<Peer>(fd, std::move(request), withheld, copies));
    return *peers_.back();
  }
  Peer& operator[](std::size_t index) { return *peers_[index]; }

  // Bytes either way and ends: what moves while the agent reads and answers them.
  std::uint64_t moved() const {
    std::uint64_t total = 0;
    for (const auto& peer : peers_) total += peer->sent() + peer->replies().size() + peer->ended();
    return total;
  }

  // Sends what the sockets take and reads what comes back until `done` holds (true), or
  // `progress` (by default, what moves on the clients' connections) stood still for the patience.
  bool pumpUntil(const std::function<bool()>& done, Progress progress = {}) {
    if (!progress.count) progress.count = [this] { return moved(); };
    ProgressWatch watch(std::move(progress));
    std::vector<pollfd> entries;
    while (!done()) {
      if (watch.stillFor(quorlin::testing::kPatience)) return false;
      entries.clear();
      for (auto& peer : peers_) entries.push_back({peer->fd(), peer->events(), 0});
      if (::poll(entries.data(), entries.size(), 20) < 0 && errno != EINTR) return false;
      for (std::size_t i = 0; i < peers_.size(); ++i) {
        if (entries[i].revents & POLLOUT) peers_[i]->write();
        if (entries[i].revents & (POLLIN | POLLHUP | POLLERR)) peers_[i]->read();
      }
    }
    return true;
  }

  // What the agent has read of what they sent.
  std::uint64_t takenByAgent() {
    std::uint64_t taken = 0;
    for (auto& peer : peers_) taken += peer->takenByAgent();
    return taken;
  }

 private:
  std::vector<std::unique_ptr<Peer>> peers_;
};

struct HeldBoundProcessTest : SignedInAgentTest {
  HeldBoundProcessTest() : SignedInAgentTest(kUser) {}

  // The clients send what they are let send until the agent has read a bound's worth of it: where
  // none of it is whole (each line's newline waits), all of it is held, and the listener is past its
  // bound.
  ::testing::AssertionResult passTheBound(Peers& peers) {
    if (peers.pumpUntil([&] { return peers.takenByAgent() >= kHeldBound; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the agent stopped reading at " << peers.takenByAgent() << " of the "
                                         << kHeldBound << " bytes of the bound; see " << home.root();
  }
};

// Sixteen clients send a ping of 6 MiB each (3 MiB under the sanitizer) but for its newline, so that together they hold
// the listener past its bound with nothing whole: a new client's call is answered while they wait. Then each line is
// finished, and every client is answered, whichever held the turn when the bound was passed: the
// listener used to read on only the oldest of them, and the others' unfinished lines waited for
// good once its request had started.
TEST_F(HeldBoundProcessTest, EverySocketClientPastTheBoundIsAnsweredAndANewClientsCallMeanwhile) {
  constexpr int kClients = 16;
  // Under the address sanitizer the agent reads large lines several times slower: there they are half
  // as long, together still half as much again as the bound.
  constexpr std::size_t kLineBytes = (kSanitized ? 3 : 6) * 1024 * 1024;
  ASSERT_NO_FATAL_FAILURE(startAgent());
  Peers peers;
  for (int c = 0; c < kClients; ++c)
    peers.add(connectUnix(home.socketPath()), pingRequest("big-" + std::to_string(c), kLineBytes) + "\n", 1);
  ASSERT_TRUE(passTheBound(peers));

  Peer& call = peers.add(connectUnix(home.socketPath()), pingRequest("new-client", kCallPadBytes) + "\n");
  EXPECT_TRUE(peers.pumpUntil([&] { return call.lines() > 0 || call.ended(); }))
      << "a new client's call went unanswered while the clients held " << peers.takenByAgent()
      << " bytes of unfinished lines; see " << home.root();
  EXPECT_EQ(call.answeredID(false), std::string("new-client")) << call.describe();

  for (int c = 0; c < kClients; ++c) peers[c].letWithheldGo();
  auto answered = [&] {
    int count = 0;
    for (int c = 0; c < kClients; ++c) count += peers[c].lines() > 0;
    return count;
  };
  EXPECT_TRUE(peers.pumpUntil([&] { return answered() == kClients; }))
      << answered() << " of " << kClients << " clients answered; see " << home.root();
  for (int c = 0; c < kClients; ++c)
    EXPECT_EQ(peers[c].answeredID(false), "big-" + std::to_string(c)) << peers[c].describe();
}

// Sixteen requests over HTTP whose bodies together are four times the bound, sent at once: once the
// listener has read a bound's worth of them, a new client's call is answered before any of them is
// given up, and each of them is answered. The listener used to read on only the oldest, and the
// others' bodies waited, unread, until their rate deadline closed them unanswered.
TEST_F(HeldBoundProcessTest, EveryLargeBodyOverHTTPIsAnsweredAndANewClientsCallMeanwhile) {
  constexpr int kClients = 16;
  constexpr std::size_t kBodyBytes = 8'000'000;
  storeBearerSecret(home, kSecret);
  ASSERT_NO_FATAL_FAILURE(startAgent());
  Peers peers;
  for (int c = 0; c < kClients; ++c)
    peers.add(connectTCP(port), httpPost(port, pingRequest("big-" + std::to_string(c), kBodyBytes)));
  ASSERT_TRUE(passTheBound(peers));

  Peer& call = peers.add(connectTCP(port), httpPost(port, pingRequest("new-client", kCallPadBytes)));
  EXPECT_TRUE(peers.pumpUntil([&] { return call.ended(); })) << "see " << home.root();
  int givenUpBefore = 0;
  for (int c = 0; c < kClients; ++c) givenUpBefore += peers[c].ended() && peers[c].answeredID(true).is_null();
  EXPECT_EQ(call.answeredID(true), std::string("new-client")) << call.describe();
  EXPECT_EQ(givenUpBefore, 0) << "requests ended unanswered before the new client's call was answered";

  auto ended = [&] {
    int count = 0;
    for (int c = 0; c < kClients; ++c) count += peers[c].ended();
    return count;
  };
  EXPECT_TRUE(peers.pumpUntil([&] { return ended() == kClients; }))
      << ended() << " of " << kClients << " requests ended; see " << home.root();
  for (int c = 0; c < kClients; ++c)
    EXPECT_EQ(peers[c].answeredID(true), "big-" + std::to_string(c)) << peers[c].describe();
}

constexpr int kGonePeers = 10;
// The writes of the peers that left are stored as the large lines between their turns are read:
// under the address sanitizer, which reads those several times slower, each peer writes half as
// many.
constexpr int kGoneWrites = kSanitized ? 25 : 50;

std::string goneSheet(int peer) { return "held-" + std::to_string(peer); }

// A peer that writes `bytes` on a connection of its own and closes it without reading a reply;
// false unless its socket took them all at once (90 KB of small calls fit in it whether the agent
// reads them or not).
bool writeAndLeave(const std::filesystem::path& socketPath, const std::string& bytes) {
  int fd = connectUnix(socketPath);
  if (fd < 0) return false;
  std::size_t taken = 0;
  for (ssize_t count; taken < bytes.size(); taken += static_cast<std::size_t>(count)) {
    count = ::send(fd, bytes.data() + taken, bytes.size() - taken, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count <= 0) break;
  }
  ::close(fd);
  return taken == bytes.size();
}

std::size_t storedGoneWrites(const TestHome& home) {
  std::size_t count = 0;
  for (const auto& [title, times] : storedItemNames(home, "held-*")) count += static_cast<std::size_t>(times);
  return count;
}

// Clients that send large lines at full speed keep the listener past its bound, and peers that
// each write a chunk of small calls behind them and leave get their turn: what they sent is stored
// while the agent runs, once each. It used to wait in their sockets until the agent stopped.
TEST_F(HeldBoundProcessTest, WhatPeersThatLeftSentBehindLargeLinesIsStoredWhileTheAgentRuns) {
  constexpr int kLargeClients = 6;
  constexpr std::size_t kLineBytes = 6 * 1024 * 1024;
  constexpr std::size_t kWrites = kGonePeers * kGoneWrites;
  ASSERT_NO_FATAL_FAILURE(startAgent());
  for (int peer = 0; peer < kGonePeers; ++peer) ASSERT_NO_FATAL_FAILURE(createSheet(goneSheet(peer)));
  Peers peers;
  // Each sends its line again as soon as it is answered, for as long as the test runs; the first
  // newlines wait until the peers that leave have written, so that they write while the bound is
  // past (with nothing whole, what the agent read of the lines is all held).
  for (int c = 0; c < kLargeClients; ++c)
    peers.add(connectUnix(home.socketPath()), pingRequest("large-" + std::to_string(c), kLineBytes) + "\n", 1,
              std::numeric_limits<int>::max());
  ASSERT_TRUE(passTheBound(peers));

  for (int peer = 0; peer < kGonePeers; ++peer)
    ASSERT_TRUE(writeAndLeave(home.socketPath(), Chunk(goneSheet(peer), kGoneWrites).bytes)) << "peer " << peer;
  for (int c = 0; c < kLargeClients; ++c) peers[c].letWithheldGo();

  // Waited for as long as writes are stored: the large clients move whether the peers that left
  // are read or not. The store is asked now and then, not at every turn of the loop.
  std::size_t stored = 0;
  auto askedAt = std::chrono::steady_clock::now();
  bool allStored = peers.pumpUntil(
      [&] {
        if (std::chrono::steady_clock::now() - askedAt < std::chrono::milliseconds(20)) return false;
        askedAt = std::chrono::steady_clock::now();
        return (stored = storedGoneWrites(home)) >= kWrites;
      },
      {[&] { return static_cast<std::uint64_t>(stored); }});
  int largeAnswered = 0;
  for (int c = 0; c < kLargeClients; ++c) largeAnswered += peers[c].lines();
  std::cout << "[ measured ] " << stored << " of " << kWrites << " writes stored while " << kLargeClients
            << " clients had " << largeAnswered << " large lines answered\n";
  EXPECT_TRUE(allStored) << stored << " of " << kWrites << " writes stored while the agent runs; see " << home.root();

  auto titles = storedItemNames(home, "held-*");
  int missing = 0;
  int repeated = 0;
  for (int peer = 0; peer < kGonePeers; ++peer)
    for (const auto& title : Chunk(goneSheet(peer), kGoneWrites).titles) {
      auto found = titles.find(title);
      int times = found == titles.end() ? 0 : found->second;
      missing += times == 0;
      repeated += times > 1;
    }
  EXPECT_EQ(missing, 0) << "writes never stored";
  EXPECT_EQ(repeated, 0) << "writes stored more than once";
}

}  // namespace
