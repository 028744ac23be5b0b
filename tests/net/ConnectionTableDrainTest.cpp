// The end of a socket connection the listener ends from its side, driven step by step: the test
// plays the loop's thread (reading the socket, handing what it read to the protocol, the round
// after) and a worker finishing the connection's last request at a moment it picks, so that the
// order of events is the one written here.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "QuorlinAgent/net/ConnectionTable.h"
#include "QuorlinAgent/net/ListenerLoop.h"
#include "net/OnePeerTable.h"
#include "support/Patience.h"

using namespace quorlin::net;
using quorlin::platform::FileDescriptor;
using quorlin::testing::kPatience;

namespace {

// How the connection came to be ended from the listener's side.
enum class Ended {
  atTheStop,  // drained while its request runs
  atTheCap,   // gave way to a new peer while the peer's lines waited in the socket
};

// When the connection's last request finishes, relative to the loop's read of the peer's lines.
enum class Finishes {
  beforeTheReadIsNoted,       // the bytes are out of the socket, not yet in the connection's input
  whileTheProtocolHoldsThem,  // in the input, the protocol not yet done answering them
};

struct Row {
  const char* name;
  Ended ended;
  Finishes finishes;
  friend void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }
};

// A request begun and finished on a thread of its own, as a worker runs it: its reply is queued
// and it finishes when the test says.
class Worker {
 public:
  Worker(ConnectionTable& table, std::shared_ptr<DispatchedRequest> request) {
    thread_ = std::thread([this, &table, request = std::move(request)] {
      bool runs = table.beginRun(request) == ConnectionTable::Start::run;
      {
        std::unique_lock lock(mutex_);
        began_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, kPatience, [&] { return go_; });
      }
      if (runs) table.queue(request->connection, false, "done\n");
      table.finishRequest(request);
      std::lock_guard lock(mutex_);
      finished_ = true;
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kPatience, [&] { return began_; });
  }
  ~Worker() {
    finish();
    thread_.join();
  }

  // Lets the request finish, and returns once it has.
  void finish() {
    std::unique_lock lock(mutex_);
    go_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, kPatience, [&] { return finished_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool began_ = false;
  bool go_ = false;
  bool finished_ = false;
  std::thread thread_;
};

class ConnectionTableDrainTest : public ::testing::TestWithParam<Row>, protected OnePeerTable {
 protected:
  ConnectionTableDrainTest() : OnePeerTable(limits()) {}

  static ConnectionTable::Limits limits() {
    ConnectionTable::Limits limits;
    limits.answersWhileDraining = true;
    return limits;
  }

  void peerSends(const std::string& bytes) {
    ASSERT_EQ(::send(peer.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  std::shared_ptr<DispatchedRequest> dispatch() {
    auto request = table.startRequest(id, nextKey++, [] {}, {});
    EXPECT_TRUE(request);
    return request;
  }

  // The loop's read: at most `most` bytes out of the socket.
  std::string receive(std::size_t most) {
    std::string bytes(most, '\0');
    ssize_t count = ::recv(table.find(id)->fd.get(), bytes.data(), most, 0);
    EXPECT_GT(count, 0);
    bytes.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    return bytes;
  }

  // What the loop does with bytes it read: noted, handed to the protocol, which answers each whole
  // line with `answer` + the line (or calls `onLine` for it); the last request may finish at the
  // row's moment on the way. Whether the connection took the bytes.
  bool handOver(const std::string& bytes, Worker* finishing, const std::string& answer,
                const std::function<void(const std::string&)>& onLine = {}) {
    if (finishing && GetParam().finishes == Finishes::beforeTheReadIsNoted) finishing->finish();
    StreamConnection* connection = table.find(id);
    if (!connection || !table.noteRead(*connection, bytes.size(), ListenerClock::now())) return false;
    connection->input += bytes;
    if (finishing && GetParam().finishes == Finishes::whileTheProtocolHoldsThem) finishing->finish();
    std::size_t end;
    while ((end = connection->input.find('\n')) != std::string::npos) {
      std::string line = connection->input.substr(0, end);
      connection->input.erase(0, end + 1);
      if (onLine) onLine(line);
      else EXPECT_TRUE(table.queue(id, false, answer + line + "\n")) << "the answer to " << line << " was refused";
    }
    table.apply(*connection, ReadOutcome::keepReading, ListenerClock::now());
    return true;
  }

  // The loop's round after the read.
  void round() {
    for (auto resumed : table.takeResumes()) {
      table.resumeBegins(resumed);
      table.resumeEnds(resumed);
    }
    table.closeAnswered();
    if (GetParam().ended == Ended::atTheStop) table.drain();
  }

  // What the peer reads until the end of the stream; "(open)" when the stream does not end.
  std::string peerReadsToTheEnd() {
    std::string bytes;
    char chunk[4096];
    for (;;) {
      ssize_t count = ::recv(peer.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (count > 0) {
        bytes.append(chunk, static_cast<std::size_t>(count));
        continue;
      }
      if (count == 0) return bytes;
      return bytes + "(open)";
    }
  }
};

// The last request of a connection being ended finishes on a worker while the loop's thread holds
// lines it has just read: the worker cannot see them, so the connection must not be judged done
// there. Every whole line read is answered before the end of the stream, and the peer's sends
// fail from then on.
TEST_P(ConnectionTableDrainTest, LinesTheLoopHoldsAsTheLastRequestFinishesAreAnsweredBeforeTheEnd) {
  std::string expected;
  std::unique_ptr<Worker> last;
  if (GetParam().ended == Ended::atTheStop) {
    last = std::make_unique<Worker>(table, dispatch());
    table.drain();
    peerSends("a\nb\nc\n");
  } else {
    // Idle, it gives way with the peer's lines in the socket: the first sets a request off.
    peerSends("job\na\nb\nc\n");
    table.evict(id);
    ASSERT_TRUE(handOver(receive(4), nullptr, "", [&](const std::string& line) {
      EXPECT_EQ(line, "job");
      last = std::make_unique<Worker>(table, dispatch());
    }));
    round();
  }
  ASSERT_TRUE(last);

  ASSERT_TRUE(handOver(receive(64 * 1024), last.get(), "refused:")) << "the lines read were dropped";
  round();

  EXPECT_EQ(peerReadsToTheEnd(), "done\nrefused:a\nrefused:b\nrefused:c\n");
  errno = 0;
  EXPECT_EQ(::send(peer.get(), "d\n", 2, MSG_NOSIGNAL), -1);
  EXPECT_EQ(errno, EPIPE);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, ConnectionTableDrainTest,
    ::testing::Values(Row{"StopBeforeTheReadIsNoted", Ended::atTheStop, Finishes::beforeTheReadIsNoted},
                      Row{"StopWhileTheProtocolHoldsThem", Ended::atTheStop, Finishes::whileTheProtocolHoldsThem},
                      Row{"CapBeforeTheReadIsNoted", Ended::atTheCap, Finishes::beforeTheReadIsNoted},
                      Row{"CapWhileTheProtocolHoldsThem", Ended::atTheCap, Finishes::whileTheProtocolHoldsThem}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
