// The turns a connection table gives requests under the reply budget it holds them to: driven by
// the test, each request begun on a thread of its own as a worker would, its reply built only
// when the test says and read only by the peers the test names, so the order of events is the
// one written here.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QuorlinAgent/net/ConnectionTable.h"
#include "QuorlinAgent/net/ListenerLoop.h"
#include "support/Patience.h"

using namespace quorlin::net;
using namespace std::chrono_literals;
using quorlin::platform::FileDescriptor;
using quorlin::testing::kPatience;

namespace {

// The agent's shape scaled down (replies of some 4.7 MB, a connection bound of 2 MiB, a budget
// of 32 MiB): one reply backs its connection up, and seven fit the budget.
constexpr std::size_t kReply = 96 << 10;
constexpr std::size_t kBound = 40 << 10;
constexpr std::size_t kBudget = 7 * kReply + kReply / 8;
constexpr int kPeers = 8;
constexpr int kCopies = 16;
const std::string kKind = "tools/call get_sheet";

class ConnectionRequestsTest : public ::testing::Test {
 protected:
  struct Peer {
    int index = 0;
    ConnectionID id = 0;
    FileDescriptor socket;  // the peer's end
    int replies = 0;        // whole replies it has read
  };

  ConnectionRequestsTest() {
    budget->noteReply(kKind, kReply);
    for (int index = 0; index < kPeers; ++index) connect(index);
  }

  ~ConnectionRequestsTest() override {
    {
      std::lock_guard lock(mutex);
      quitting = true;
    }
    changed.notify_all();
    for (auto& worker : workers) worker.join();
  }

  static ConnectionTable::Limits limits() {
    ConnectionTable::Limits limits;
    limits.maxUnsentBytes = kBound;
    return limits;
  }

  void connect(int index) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    // The socket takes next to nothing of a reply: what is queued stays in the table.
    int smallest = 1;
    ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
    auto& peer = peers.emplace_back(std::make_unique<Peer>());
    peer->index = index;
    peer->id = table.admit(FileDescriptor(ends[0]), ListenerClock::now());
    peer->socket = FileDescriptor(ends[1]);
  }

  // The peer's requests, dispatched in order; `begin` says whether each is taken up at once.
  std::vector<std::shared_ptr<DispatchedRequest>> send(Peer& peer, int count, bool beginThem = true) {
    std::vector<std::shared_ptr<DispatchedRequest>> sent;
    for (int i = 0; i < count; ++i) {
      auto request = table.startRequest(
          peer.id, nextKey++, [] {}, {}, kKind);
      EXPECT_TRUE(request);
      if (!request) break;
      sent.push_back(request);
      if (beginThem) begin(request);
    }
    return sent;
  }

  // A worker takes the request up; one let run is built when buildOldest() says. Returns once
  // the table has said whether it runs.
  void begin(const std::shared_ptr<DispatchedRequest>& request) {
    std::unique_lock lock(mutex);
    int before = begun;
    workers.emplace_back([this, request] {
      bool runs = table.beginRun(request) == ConnectionTable::Start::run;
      std::unique_lock lock(mutex);
      ++begun;
      if (runs) building.push_back(request->key);
      changed.notify_all();
      if (!runs) return;
      changed.wait(lock, [&] { return released.count(request->key) > 0 || quitting; });
      lock.unlock();
      table.queue(request->connection, false, std::string(kReply - 1, 'r') + "\n");
      table.finishRequest(request);
      lock.lock();
      builtFor.push_back(request->connection);
      changed.notify_all();
    });
    ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return begun > before; }));
  }

  // The request begun longest ago of those let run is built: its reply queued, then finished.
  // False when none is let run.
  bool buildOldest() {
    std::unique_lock lock(mutex);
    if (building.empty()) return false;
    released.insert(building.front());
    building.pop_front();
    std::size_t before = builtFor.size();
    changed.notify_all();
    EXPECT_TRUE(changed.wait_for(lock, kPatience, [&] { return builtFor.size() > before; }));
    return true;
  }

  // What the table hands back is taken up, as the loop hands it to workers.
  void handOut() {
    for (auto& request : table.takeUnparked()) begin(request);
  }

  // The peer takes whatever reaches it, the table writing on as it does.
  void read(Peer& peer) {
    char chunk[64 * 1024];
    for (;;) {
      table.ready(peer.id, true);
      ssize_t count = ::recv(peer.socket.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (count <= 0) return;
      peer.replies += static_cast<int>(std::count(chunk, chunk + count, '\n'));
    }
  }

  // Replies are built, oldest first, the peers in `reading` taking theirs as they come, until
  // nothing more is let run.
  void buildUntilStill(const std::vector<Peer*>& reading = {}) {
    do {
      for (Peer* peer : reading) read(*peer);
      handOut();
    } while (buildOldest());
  }

  int builtSoFar(const Peer& peer) {
    std::lock_guard lock(mutex);
    return static_cast<int>(std::count(builtFor.begin(), builtFor.end(), peer.id));
  }

  std::shared_ptr<ReplyBudget> budget = std::make_shared<ReplyBudget>(kBudget);
  ListenerLoop loop;
  // The test's thread plays the loop's: it makes the moves only the loop makes.
  ListenerLoop::PlayedTurn turn{loop};
  ConnectionTable table{loop, limits(), ConnectionDeadlines({}), budget};
  std::vector<std::unique_ptr<Peer>> peers;
  RequestKey nextKey = 1;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::thread> workers;
  int begun = 0;
  std::deque<RequestKey> building;     // let run, oldest first
  std::set<RequestKey> released;       // told to build
  std::vector<ConnectionID> builtFor;  // each reply built, in order
  bool quitting = false;
};

// Eight peers pipeline sixteen large requests each and read nothing, then take their replies one
// peer after another. The first peer's first request began last, as the one the loop's thread
// keeps for itself does. Each peer used to have as many built at once as the budget had room
// for: the first peers filled it, and the budget the first reader freed went to the requests of
// peers not reading yet, begun before its last one, which then waited for ever.
TEST_F(ConnectionRequestsTest, PeersReadingOneAfterAnotherEachGetEveryReply) {
  auto firstPeers = send(*peers[0], kCopies, false);
  for (std::size_t i = 1; i < firstPeers.size(); ++i) begin(firstPeers[i]);
  for (int index = 1; index < kPeers; ++index) send(*peers[index], kCopies);
  begin(firstPeers[0]);
  buildUntilStill();

  for (auto& peer : peers) {
    buildUntilStill({peer.get()});
    EXPECT_EQ(peer->replies, kCopies) << "peer " << peer->index;
  }
}

// While every peer reads, each has one reply built at a time beyond its bound, and a peer that
// sent later gets its turn between those of the peers that sent first: it used to wait for all
// of theirs (its reader giving up after a minute of silence).
TEST_F(ConnectionRequestsTest, ReadingPeersTakeTurnsWhateverOrderTheyPipelinedIn) {
  std::vector<Peer*> everyone;
  for (auto& peer : peers) {
    send(*peer, kCopies);
    everyone.push_back(peer.get());
  }
  do {
    for (Peer* peer : everyone) read(*peer);
    handOut();
    int fewest = kCopies;
    int most = 0;
    for (auto& peer : peers) {
      fewest = std::min(fewest, builtSoFar(*peer));
      most = std::max(most, builtSoFar(*peer));
    }
    ASSERT_TRUE(fewest > 0 || most <= 2) << "a peer had " << most << " replies built before another had one";
  } while (buildOldest());
  for (auto& peer : peers) EXPECT_EQ(peer->replies, kCopies) << "peer " << peer->index;
}

// A peer that takes its replies as they come, with nobody else waiting, has its pipelined
// requests built side by side within the budget, not one after another.
TEST_F(ConnectionRequestsTest, APeerThatReadsAloneHasItsRequestsBuiltSideBySide) {
  Peer& reader = *peers[0];
  send(reader, kCopies);
  std::size_t most = 0;
  do {
    read(reader);
    handOut();
    std::lock_guard lock(mutex);
    most = std::max(most, building.size());
  } while (buildOldest());
  EXPECT_EQ(reader.replies, kCopies);
  EXPECT_GE(most, 3u) << "its budget has room for three";
}

// Peers that leave their replies unread hold the budget; a peer that reads waits, until they have
// taken nothing for two minutes: then their replies stop counting (still queued for them, under
// their own bound) and the reader is answered. A holder that reads again counts again.
TEST_F(ConnectionRequestsTest, RepliesLeftUnreadForLongStopHoldingTheBudgetFromAPeerThatReads) {
  for (int index = 1; index < kPeers; ++index) send(*peers[index], 1);
  connect(kPeers);
  send(*peers.back(), 1);
  buildUntilStill();
  ASSERT_GT(budget->held(), kBudget) << "the budget is overdrawn by replies nobody reads";

  Peer& reader = *peers[0];
  send(reader, 1);
  buildUntilStill({&reader});
  EXPECT_EQ(reader.replies, 0) << "answered while the budget is overdrawn";
  auto wakes = table.nextDeadline();
  ASSERT_TRUE(wakes.has_value()) << "nothing would bring the loop round to the unread replies";
  EXPECT_LE(*wakes, ListenerClock::now() + 2min);

  table.expire(ListenerClock::now() + 1min);
  buildUntilStill({&reader});
  EXPECT_EQ(reader.replies, 0) << "a minute without reading is not long";

  table.expire(ListenerClock::now() + 2min + 1s);
  buildUntilStill({&reader});
  EXPECT_EQ(reader.replies, 1);
  EXPECT_LT(budget->held(), kReply);

  // Nothing is lost: each holder still gets its reply, and it counts again while it is taken.
  Peer& holder = *peers[1];
  char head[1024];
  while (::recv(holder.socket.get(), head, sizeof head, MSG_DONTWAIT) > 0) {
  }
  table.ready(holder.id, true);
  EXPECT_GT(budget->held(), kReply / 2);
  for (auto& peer : peers) read(*peer);
  for (std::size_t index = 1; index < peers.size(); ++index)
    EXPECT_EQ(peers[index]->replies, 1) << "peer " << peers[index]->index;
}

// A request handed back as a peer let go of the budget, and not yet taken up when the listener
// closes down, never runs: what it held of the budget, which outlives the listener, goes back
// (it used to stay held, and a request let run past the budget kept one of the few such places).
TEST_F(ConnectionRequestsTest, ARequestHandedBackWhenTheListenerClosesDownHoldsNothingAfter) {
  for (auto& peer : peers) send(*peer, 1);
  buildUntilStill();
  connect(kPeers);
  send(*peers.back(), 1);
  ASSERT_TRUE(table.takeUnparked().empty()) << "the budget is overdrawn by replies nobody reads";

  table.close(peers[0]->id);
  table.closeAll();
  EXPECT_EQ(budget->held(), 0u);
  std::size_t pastBudget = 0;
  for (ReplyBudget::Reservation taken; budget->admit(kKind, taken);) pastBudget += taken.pastBudget ? 1 : 0;
  EXPECT_EQ(pastBudget, ReplyBudget::kPastBudget);
}

}  // namespace
