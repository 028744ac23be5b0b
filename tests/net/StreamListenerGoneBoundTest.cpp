// What peers that wrote and left hold is bounded however many they are, and peers that come after
// them are served meanwhile: the input they leave waits in their sockets and is read as their lines
// run, their descriptors go once their sockets are read to the end, and their requests run on a
// few of the workers, not on all of them.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/net/StreamListener.h"
#include "QuorlinAgent/platform/Tasks.h"
#include "support/Eventually.h"
#include "support/Gate.h"
#include "support/SocketClient.h"
#include "support/TemporaryFolder.h"

using namespace quorlin::net;
using namespace quorlin::testing;
using quorlin::platform::TaskPool;

namespace {

constexpr int kPlaces = 8;
constexpr int kShare = 4;
constexpr int kWorkers = 16;
constexpr std::size_t kHeldInputBound = 1 << 20;
constexpr std::size_t kReadSize = 64 << 10;
constexpr std::size_t kWaitingInput = 256 << 10;
constexpr std::size_t kLargeReply = 48 << 10;

// A protocol of lines "<peer> <n> <padding>", each a write that holds its line until it starts (as
// the agent's protocols tell the listener of theirs), waits for the test's gate and then notes that
// it ran, "ping", answered by the loop as it reads it, "call" (with any padding), answered on a
// worker, and
// "large <padding>", answered on a worker with kLargeReply bytes. It keeps the most
// input its connections held together after any of its looks, and the most they held with the
// lines of the writes set off that had not started. `tweak` changes the listener's options; `looked`
// is called on the loop's thread after each of the protocol's looks.
class WriteListener {
 public:
  explicit WriteListener(const std::filesystem::path& path,
                         const std::function<void(StreamListener::Options&)>& tweak = {},
                         std::function<void()> looked = {})
      : looked_(std::move(looked)) {
    StreamListener::Options options;
    options.queueLabel = "test.bound";
    options.requests.workers = &workers_;
    // Replies of known size, so that the budget lets as many writes run at once as the workers.
    options.requests.budget = std::make_shared<ReplyBudget>();
    options.requests.budget->noteReply("write", 0);
    options.requests.budget->noteReply("call", 7);
    options.requests.budget->noteReply("large", kLargeReply);
    options.maxConnections = kPlaces;
    options.maxRequestsInFlight = kShare;
    options.maxWaitingInputBytes = kWaitingInput;
    options.maxHeldInputBytes = kHeldInputBound;
    options.maxGonePeersRunning = kWorkers / 2;
    if (tweak) tweak(options);
    listener_.emplace(options, [this](StreamListener::ConnectionID id, std::string& buffer, std::size_t) {
      for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
        std::string line = buffer.substr(0, end);
        if (line == "ping") {
          listener_->send(id, "pong\n");
        } else if (line == "call" || line.starts_with("call ")) {
          if (!listener_->dispatch(
                  id, [this, id] { listener_->send(id, "called\n"); }, {}, "call"))
            break;
        } else if (line.starts_with("large")) {
          if (!listener_->dispatch(
                  id, [this, id] { listener_->send(id, std::string(kLargeReply - 1, 'r') + "\n"); }, {}, "large",
                  nullptr, RequestEffect::mayChange, line.size()))
            break;
        } else if (!listener_->dispatch(
                       id,
                       [this, line, waiting = std::make_shared<Unstarted>(unstarted_, line.size())] {
                         waiting->starts();
                         write(line);
                       },
                       {}, "write", nullptr, RequestEffect::mayChange, line.size())) {
          break;
        }
        buffer.erase(0, end + 1);
      }
      held_[id] = buffer.size();
      std::size_t together = 0;
      for (auto& [each, bytes] : held_) together += bytes;
      mostHeld_.store(std::max(mostHeld_.load(), together));
      mostHeldWithWrites_.store(std::max(mostHeldWithWrites_.load(), together + unstarted_.load()));
      if (looked_) looked_();
      return ReadOutcome::keepReading;
    });
    listener_->startUnix(path);
  }
  // With the gate open every request ends: the stop waits for them, past its own bound too, so
  // that none sends through a listener that has gone.
  ~WriteListener() {
    release_.open();
    listener_->stop();
    while (!workers_.waitUntilIdle(kPatience)) ADD_FAILURE() << "a request still runs after the stop";
    listener_.reset();
  }

  void release() { release_.open(); }
  std::size_t mostHeld() const { return mostHeld_.load(); }
  std::size_t mostHeldWithWrites() const { return mostHeldWithWrites_.load(); }
  std::uint64_t loopRounds() const { return listener_->loopRounds(); }
  Holdings holdings() const { return listener_->holdings(); }
  int written() const { return written_.load(); }
  long connections() const { return listener_->activeConnections(); }
  // The numbers each peer's writes ran with, in the order they ran.
  std::map<std::string, std::vector<int>> writes() const {
    std::lock_guard hold(lock_);
    return writes_;
  }

 private:
  void write(const std::string& line) {
    release_.wait();
    std::size_t space = line.find(' ');
    std::lock_guard hold(lock_);
    writes_[line.substr(0, space)].push_back(std::stoi(line.substr(space + 1)));
    ++written_;
  }

  // The line a write set off holds until it starts.
  struct Unstarted {
    Unstarted(std::atomic<std::size_t>& held, std::size_t bytes) : held(held), bytes(bytes) { held += bytes; }
    ~Unstarted() { starts(); }
    void starts() { held -= std::exchange(bytes, 0); }
    std::atomic<std::size_t>& held;
    std::size_t bytes;
  };

  std::function<void()> looked_;
  Gate release_;
  std::map<StreamListener::ConnectionID, std::size_t> held_;  // the loop's thread's
  std::atomic<std::size_t> mostHeld_{0};
  std::atomic<std::size_t> unstarted_{0};
  std::atomic<std::size_t> mostHeldWithWrites_{0};
  std::atomic<int> written_{0};
  mutable std::mutex lock_;
  std::map<std::string, std::vector<int>> writes_;
  // A stop leaves the writes still running when its bound comes: the pool waits for them as it
  // goes, before what they note to goes.
  TaskPool workers_{kWorkers};
  std::optional<StreamListener> listener_;
};

std::string linesOf(const std::string& peer, int count, std::size_t padding) {
  std::string lines;
  for (int n = 0; n < count; ++n) lines += peer + " " + std::to_string(n) + " " + std::string(padding, 'p') + "\n";
  return lines;
}

// Sends `lines` as far as the socket takes them at once, and closes: a client that writes and
// leaves. How many lines went whole.
int writeAndLeave(SocketClient client, const std::string& lines) {
  std::size_t taken = client.writeWhileTaken(lines);
  return static_cast<int>(std::count(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(taken), '\n'));
}

// Whether a new client is answered `request` with `reply`.
bool answered(const std::filesystem::path& path, const std::string& request = "ping",
              const std::string& reply = "pong") {
  auto client = SocketClient::unix(path);
  return client.connected() && client.write(request + "\n") && client.readLines(1) == std::vector<std::string>{reply};
}

// Peers that each fill their socket with writes and leave, taken in once the listener's places free,
// gone already. The lines each sent whole.
std::map<std::string, int> leaveFromTheBacklog(const std::filesystem::path& path, const WriteListener& listener,
                                               int peers) {
  std::vector<SocketClient> places;
  for (int place = 0; place < kPlaces; ++place) places.push_back(SocketClient::unix(path));
  EXPECT_TRUE(eventually([&] { return listener.connections() == kPlaces; }));
  std::map<std::string, int> sent;
  for (int peer = 0; peer < peers; ++peer) {
    std::string name = "peer" + std::to_string(peer);
    sent[name] = writeAndLeave(SocketClient::unix(path), linesOf(name, 5000, 200));
    EXPECT_GT(sent[name], 0);
  }
  return sent;
}

// Every line each peer sent whole ran once, in the order it sent them: but for a share of them
// that ran side by side while their peer was there.
void expectEveryLineRanOnceInOrder(const WriteListener& listener, const std::map<std::string, int>& sent) {
  auto writes = listener.writes();
  for (auto& [peer, count] : sent) {
    SCOPED_TRACE(peer);
    std::vector<int> expected(static_cast<std::size_t>(count));
    for (int n = 0; n < count; ++n) expected[static_cast<std::size_t>(n)] = n;
    auto ran = writes[peer];
    if (ran.size() > kShare) {
      EXPECT_TRUE(std::equal(ran.begin() + kShare, ran.end(), expected.begin() + kShare));
    }
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran, expected);
  }
}

// Once the writes go, every line each peer sent whole runs once, in its order.
void releaseAndExpectEveryLine(WriteListener& listener, const std::map<std::string, int>& sent) {
  listener.release();
  int total = 0;
  for (auto& [peer, count] : sent) total += count;
  EXPECT_TRUE(eventuallyWhileMoving([&] { return listener.written() == total; },
                                    {[&] { return static_cast<std::uint64_t>(listener.written()); }}));
  expectEveryLineRanOnceInOrder(listener, sent);
}

// Peers fill their sockets with writes behind their share held in flight and leave: read while
// they are there, or taken in from the backlog once the listener's places free, gone already.
// However many they are, as many as the places or four times as many, what the listener holds for
// them, their input and the lines of their writes not started, stays within its bound, one
// connection's read-ahead and a read for each place (the rest waits in their sockets), a new client
// is answered, and once the writes go every line each sent runs once, in its order.
TEST(StreamListenerGoneBound, WhatPeersThatWroteAndLeftHoldStaysWithinTheBoundHoweverManyTheyAre) {
  struct Case {
    const char* name;
    bool fromTheBacklog;
    int peers;
  } cases[] = {
      {"read while there", false, kPlaces},
      {"from the backlog", true, kPlaces},
      {"from the backlog, four times the places", true, 4 * kPlaces},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    TemporaryFolder folder;
    auto path = folder / "bound.sock";
    WriteListener listener(path);
    std::map<std::string, int> sent;
    if (each.fromTheBacklog) {
      sent = leaveFromTheBacklog(path, listener, each.peers);
    } else {
      for (int peer = 0; peer < each.peers; ++peer) {
        std::string name = "peer" + std::to_string(peer);
        sent[name] = writeAndLeave(SocketClient::unix(path), linesOf(name, 5000, 200));
      }
    }
    EXPECT_TRUE(answered(path));
    EXPECT_LE(listener.mostHeldWithWrites(), kHeldInputBound + kWaitingInput + (kPlaces + 1) * kReadSize);
    releaseAndExpectEveryLine(listener, sent);
  }
}

// Four times as many peers as there are places wrote and left, their writes held: they hold half
// the workers at most, not one each, so that a new client's call runs at once on a worker they
// leave.
TEST(StreamListenerGoneBound, ANewClientsCallRunsWhileTheWritesOfPeersThatLeftWait) {
  TemporaryFolder folder;
  auto path = folder / "workers.sock";
  WriteListener listener(path);
  auto sent = leaveFromTheBacklog(path, listener, 4 * kPlaces);
  EXPECT_TRUE(answered(path, "call", "called"));
  releaseAndExpectEveryLine(listener, sent);
}

// The process may open few descriptors, and more peers write a few lines each and leave than it
// may open, while their writes are held: a peer that has gone needs no descriptor once its socket
// is read to the end, so the listener keeps taking peers in, a new client is answered, and every
// line each sent runs once the writes go.
TEST(StreamListenerGoneBound, ANewClientIsAnsweredWhenMorePeersWroteAndLeftThanTheProcessMayOpen) {
  constexpr int kPeers = 200;
  constexpr int kLines = 20;
  TemporaryFolder folder;
  auto path = folder / "files.sock";
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  std::size_t open = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{before};
  rlimit few = before;
  few.rlim_cur = open + 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  WriteListener listener(path);
  std::map<std::string, int> sent;
  for (int peer = 0; peer < kPeers; ++peer) {
    std::string name = "peer" + std::to_string(peer);
    auto client = SocketClient::unix(path);
    ASSERT_TRUE(client.connected()) << name;
    sent[name] = writeAndLeave(std::move(client), linesOf(name, kLines, 20));
    ASSERT_EQ(sent[name], kLines) << name;
  }
  EXPECT_TRUE(answered(path));
  releaseAndExpectEveryLine(listener, sent);
}

}  // namespace

namespace {

// Peers whose writes carry large lines fill their sockets and leave, their writes held: what the
// lines they dispatched before they went hold counts with their input, so four times as many peers
// leave the listener holding no more than the bound and one connection's read-ahead, where a
// listener that counted only their input held a share of lines for each.
TEST(StreamListenerGoneBound, PeersWithLargeLinesHoldNoMoreThanTheBoundHoweverManyLeave) {
  for (int peers : {kPlaces, 4 * kPlaces}) {
    SCOPED_TRACE(peers);
    TemporaryFolder folder;
    auto path = folder / "large.sock";
    WriteListener listener(path);
    std::map<std::string, int> sent;
    for (int peer = 0; peer < peers; ++peer) {
      std::string name = "peer" + std::to_string(peer);
      sent[name] = writeAndLeave(SocketClient::unix(path), linesOf(name, 12, 32 << 10));
      EXPECT_GT(sent[name], 0);
    }
    EXPECT_TRUE(answered(path));
    EXPECT_LE(listener.mostHeldWithWrites(), kHeldInputBound + kWaitingInput + (kPlaces + 1) * kReadSize);
    releaseAndExpectEveryLine(listener, sent);
  }
}

// Peers whose lines wait behind their share are read on while the listener holds little; others
// pipeline until it holds more than its bound, and the first ones send more: the connections it no
// longer reads are no longer watched for input, so its loop waits for events rather than turning at
// once on each of them again and again. A new client's pings then take a turn each.
TEST(StreamListenerGoneBound, PastTheHeldBoundTheLoopWaitsForEvents) {
  TemporaryFolder folder;
  auto path = folder / "rounds.sock";
  WriteListener listener(path, [](StreamListener::Options& options) { options.maxWaitingInputBytes = 512 << 10; });
  // Peers whose lines wait behind their share, read on while the listener holds little.
  std::vector<SocketClient> waiting;
  for (int peer = 0; peer < kPlaces / 2; ++peer) {
    waiting.push_back(SocketClient::unix(path));
    ASSERT_TRUE(waiting.back().write(linesOf("waiting" + std::to_string(peer), 2 * kShare, 200)));
  }
  ASSERT_TRUE(eventually(
      [&] { return std::all_of(waiting.begin(), waiting.end(), [](auto& peer) { return peer.takenByPeer(); }); }));
  // Peers that pipeline until the listener holds more than its bound.
  std::vector<SocketClient> pipelining;
  std::vector<std::string> left;
  for (int peer = 0; peer < kPlaces / 2 - 1; ++peer) {
    pipelining.push_back(SocketClient::unix(path));
    left.push_back(linesOf("pipelining" + std::to_string(peer), 5000, 200));
  }
  ASSERT_TRUE(eventually([&] {
    for (std::size_t peer = 0; peer < pipelining.size(); ++peer)
      left[peer].erase(0, pipelining[peer].writeWhileTaken(left[peer]));
    return listener.mostHeld() >= kHeldInputBound;
  }));
  // What the first peers send now is not to be read.
  for (int peer = 0; peer < kPlaces / 2; ++peer)
    ASSERT_TRUE(waiting[static_cast<std::size_t>(peer)].write(linesOf("waiting" + std::to_string(peer), 1, 200)));
  auto client = SocketClient::unix(path);
  ASSERT_TRUE(client.connected());
  constexpr int kPings = 200;
  std::uint64_t before = listener.loopRounds();
  for (int ping = 0; ping < kPings; ++ping) {
    ASSERT_TRUE(client.write("ping\n"));
    ASSERT_EQ(client.readLines(1), std::vector<std::string>{"pong"});
  }
  // A ping is a turn: what arrived is read, and its reply written, in the turn that found it; a
  // wake-up now and then adds one.
  EXPECT_LT(listener.loopRounds() - before, std::uint64_t{kPings * 2});
  listener.release();
}

// More peers than the listener has places each fill their socket beyond what its bound lets it read
// and leave, at a cap where the connection idle longest gives way: one that gives way keeps its
// descriptor while what its peer sent is answered, so it is one of the departed, and past them the
// newest peers wait in the backlog. However many come, the listener holds no more descriptors than
// its places and the departed, as its ledger counts them, whenever its protocol looks, and once the
// writes go every line runs.
TEST(StreamListenerGoneBound, ConnectionsThatGaveWayOrWentHoldNoMoreDescriptorsThanTheDeparted) {
  static constexpr std::size_t kDeparted = 8;
  constexpr int kPeers = 60;
  TemporaryFolder folder;
  auto path = folder / "departed.sock";
  // The sockets this process has open: the listener's own, its connections', and the one peer
  // writing at the time.
  auto sockets = [] {
    std::size_t open = 0;
    for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      open += std::filesystem::read_symlink(entry.path(), error).string().starts_with("socket:");
    }
    return open;
  };
  const std::size_t before = sockets();
  std::atomic<std::size_t> most{0};
  WriteListener listener(
      path,
      [](StreamListener::Options& options) {
        options.idleGivesWayAtCap = true;
        options.answersWhileDraining = true;
        options.maxDepartedDescriptors = kDeparted;
        options.maxHeldInputBytes = 64 << 10;
      },
      [&] { most.store(std::max(most.load(), sockets())); });
  std::map<std::string, int> sent;
  for (int peer = 0; peer < kPeers; ++peer) {
    std::string name = "peer" + std::to_string(peer);
    sent[name] = writeAndLeave(SocketClient::unix(path), linesOf(name, 100, 200));
    ASSERT_GT(sent[name], 0) << name;
  }
  // The listener takes peers in until it may hold no more.
  ASSERT_TRUE(eventually([&] { return sockets() >= before + 1 + kPlaces + kDeparted; }));
  // The listener goes on letting descriptors go and taking peers in between the two looks: the
  // ledger and the process agree once they are taken between two of its moves.
  std::size_t counted = 0;
  std::size_t open = 0;
  EXPECT_TRUE(eventually([&] {
    counted = listener.holdings().descriptors;
    open = sockets() - before - 1;
    return counted == open && listener.holdings().descriptors == counted;
  })) << "the ledger lost count of its descriptors: "
      << counted << " counted, " << open << " open";
  releaseAndExpectEveryLine(listener, sent);
  EXPECT_LE(most.load(), before + 1 + kPlaces + kDeparted + 1);
}

// Peers that each send one line and wait for its answer, from one thread: what is left of each
// line is sent as far as its socket takes it, and the answers are gathered as they come.
class LinePeers {
 public:
  LinePeers(const std::filesystem::path& path, int peers, const std::string& line) {
    for (int peer = 0; peer < peers; ++peer) {
      clients_.push_back(SocketClient::unix(path));
      left_.push_back(line);
      answers_.emplace_back();
    }
  }
  // Sends what each may; whether every byte of every line is taken.
  bool send() {
    bool all = true;
    for (std::size_t peer = 0; peer < clients_.size(); ++peer) {
      left_[peer].erase(0, clients_[peer].writeWhileTaken(left_[peer]));
      all = all && left_[peer].empty();
    }
    return all;
  }
  void append(const std::string& bytes) {
    for (auto& left : left_) left += bytes;
  }
  // Sends on and gathers answers; how many peers have a whole one.
  int answered() {
    send();
    int whole = 0;
    for (std::size_t peer = 0; peer < clients_.size(); ++peer) {
      answers_[peer] += clients_[peer].readAtMost(1 << 20);
      whole += answers_[peer].find('\n') != std::string::npos;
    }
    return whole;
  }
  const std::vector<std::string>& answers() const { return answers_; }

 private:
  std::vector<SocketClient> clients_;
  std::vector<std::string> left_;
  std::vector<std::string> answers_;
};

// Several peers each send one line that is a large share of the listener's held bound, or longer
// than all of it, at once, and wait for its answer: together they hold more than the bound. Each
// holds back its line feed until the test lets it go, so that all of them hold unfinished lines
// past the bound: a new client's ordinary call (more than a read of a call's worth) is answered
// meanwhile. Once the line feeds go, the peers waiting are read in turn, each as soon as the one
// before holds nothing, and every one is answered, while the listener holds no more than its bound,
// the line read past it and a call's worth of each peer.
TEST(StreamListenerGoneBound, PastTheHeldBoundEveryPeerWaitingIsReadInItsTurn) {
  struct Case {
    const char* name;
    int peers;
    std::size_t lineBytes;
  } cases[] = {
      {"8 peers, lines of 600 KB", 8, 600 << 10},
      {"16 peers, lines of 400 KB", 16, 400 << 10},
      {"3 peers, lines longer than the bound", 3, kHeldInputBound * 5 / 2},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    TemporaryFolder folder;
    auto path = folder / "turns.sock";
    WriteListener listener(path, [&](StreamListener::Options& options) {
      options.maxConnections = static_cast<std::size_t>(each.peers) + 1;
    });
    listener.release();
    LinePeers peers(path, each.peers, "large " + std::string(each.lineBytes, 'p'));
    ASSERT_TRUE(eventually([&] {
      peers.send();
      return listener.holdings().heldBytes() >= kHeldInputBound;
    }));
    EXPECT_TRUE(answered(path, "call " + std::string(10 << 10, 'c'), "called"));
    peers.append("\n");
    EXPECT_TRUE(eventuallyWhileMoving([&] { return peers.answered() == each.peers; },
                                      {[&] { return static_cast<std::uint64_t>(peers.answered()); }}));
    for (const auto& answer : peers.answers()) EXPECT_EQ(answer.size(), kLargeReply);
    EXPECT_LE(listener.mostHeld(), kHeldInputBound + each.lineBytes + (each.peers + 2) * kReadSize);
  }
}

// Peers with large lines keep the listener past its bound, sending as fast as it reads, while
// peers that each wrote small writes have left: what those sent is read and run in their turn, as
// the large lines are answered, not only once the listener stops.
TEST(StreamListenerGoneBound, WritesOfPeersThatLeftRunInTheirTurnWhileLargeLinesKeepTheBoundFull) {
  constexpr int kLargePeers = 8;
  constexpr int kWriters = 6;
  constexpr int kWrites = 50;
  TemporaryFolder folder;
  auto path = folder / "writers.sock";
  WriteListener listener(path,
                         [](StreamListener::Options& options) { options.maxConnections = kLargePeers + kWriters + 1; });
  listener.release();
  LinePeers large(path, kLargePeers, "large " + std::string(600 << 10, 'p') + "\n");
  ASSERT_TRUE(eventually([&] {
    large.send();
    return listener.holdings().heldBytes() >= kHeldInputBound;
  }));
  std::map<std::string, int> sent;
  for (int peer = 0; peer < kWriters; ++peer) {
    std::string name = "writer" + std::to_string(peer);
    sent[name] = writeAndLeave(SocketClient::unix(path), linesOf(name, kWrites, 200));
    ASSERT_EQ(sent[name], kWrites) << name;
  }
  EXPECT_TRUE(
      eventuallyWhileMoving([&] { return large.answered() == kLargePeers && listener.written() == kWriters * kWrites; },
                            {[&] { return static_cast<std::uint64_t>(listener.written() + large.answered()); }}));
  // Each ran once; while a writer was there its share ran side by side, in any order.
  auto writes = listener.writes();
  for (auto& [peer, count] : sent) {
    auto ran = writes[peer];
    std::sort(ran.begin(), ran.end());
    std::vector<int> expected(static_cast<std::size_t>(count));
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(ran, expected) << peer;
  }
}

// A peer that is there writes a burst of calls before it reads any answer, within its share and
// the lines it may have waiting, while another holds the listener past its bound with an unfinished
// line. Its replies pile up past their bound as its first calls run: they count as what it holds,
// for its own bounds, rather than stopping its input, so the rest of its burst is still read and
// its write ends; and a peer whose lines wait for nobody but itself holds up nobody else.
TEST(StreamListenerGoneBound, APeerThatWritesABurstBeforeItReadsFinishesItsWritePastTheBound) {
  TemporaryFolder folder;
  auto path = folder / "burst.sock";
  WriteListener listener(path, [](StreamListener::Options& options) {
    options.maxHeldInputBytes = 64 << 10;
    // Less than one reply: the first one queued puts the connection past it.
    options.maxUnsentBytes = 32 << 10;
  });
  listener.release();
  LinePeers holder(path, 1, "large " + std::string(200 << 10, 'p'));
  ASSERT_TRUE(eventually([&] {
    holder.send();
    return listener.holdings().heldBytes() >= (64 << 10);
  }));
  auto burst = SocketClient::unix(path);
  std::string calls;
  while (calls.size() < kWaitingInput - (8 << 10)) calls += "large " + std::string(3 << 10, 'p') + "\n";
  EXPECT_TRUE(eventually([&] {
    calls.erase(0, burst.writeWhileTaken(calls));
    return calls.empty() && burst.takenByPeer();
  })) << calls.size()
      << " bytes of the burst never taken";
  holder.append("\n");
  EXPECT_TRUE(eventually([&] { return holder.answered() == 1; }));
}

// A peer that is there asks for large replies and reads none: its connection stops taking its
// replies' worth and its requests wait for it, holding more than the listener's bound. It waits for
// its own peer, not for room: peers that write and leave after it are read, and what they sent runs.
TEST(StreamListenerGoneBound, APeerThatReadsNoneOfItsRepliesHoldsUpNobodyElse) {
  TemporaryFolder folder;
  auto path = folder / "unread.sock";
  WriteListener listener(path, [](StreamListener::Options& options) {
    options.maxHeldInputBytes = 64 << 10;
    options.maxUnsentBytes = 64 << 10;
  });
  std::optional<SocketClient> unread = SocketClient::unix(path);
  std::string large;
  for (int n = 0; n < 40; ++n) large += "large " + std::string(4 << 10, 'p') + "\n";
  unread->writeWhileTaken(large);
  ASSERT_TRUE(eventually([&] { return listener.holdings().heldBytes() >= (64 << 10); }));
  std::map<std::string, int> sent;
  for (int peer = 0; peer < 4; ++peer) {
    std::string name = "peer" + std::to_string(peer);
    sent[name] = writeAndLeave(SocketClient::unix(path), linesOf(name, 20, 200));
  }
  // Their lines run in order once the listener knows they went, which it shows by no longer
  // counting them: released before it does, their next share runs side by side as for a peer there.
  ASSERT_TRUE(eventually([&] { return listener.connections() == 1; }));
  releaseAndExpectEveryLine(listener, sent);
  unread.reset();
}

}  // namespace
