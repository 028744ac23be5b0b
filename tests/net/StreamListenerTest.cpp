#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "QuorlinAgent/net/StreamListener.h"
#include "QuorlinAgent/platform/CommitFence.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Tasks.h"
#include "support/SocketClient.h"
#include "support/TemporaryFolder.h"

using namespace quorlin::net;
using quorlin::platform::Error;
using quorlin::platform::FileDescriptor;
using quorlin::platform::kPosixErrorDomain;
using quorlin::platform::TaskPool;
using namespace quorlin::testing;
using ReadOutcome = StreamListener::ReadOutcome;

namespace {

constexpr std::size_t kLongReply = 8 << 20;
constexpr std::size_t kBlobReply = 64 << 10;

// Sends `piece` every `every` until the listener closes the connection; false when it is still
// open after `limit`.
bool trickleUntilClosed(SocketClient& client, const std::string& piece, std::chrono::milliseconds every,
                        std::chrono::milliseconds limit = quorlin::testing::kPatience) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    client.write(piece);
    bool closed = false;
    client.readFor(every, &closed);
    if (closed) return true;
  }
  return false;
}

// A line protocol to drive the listener: each line is echoed, except "bye" and "long bye"
// (final reply, then close), "hold" (stop reading; the test replies later), "close" (close
// unanswered), "body" (the head is complete), "job" (a request on the workers that waits
// for the test's release, then answers "done") and "blob" (a request on the workers that
// answers kBlobReply bytes at once).
class StreamListenerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    {
      std::lock_guard lock(mutex);
      loopResumed = true;
    }
    release(1'000'000);
    // Stopped first: a running listener may still hand a job to the workers (a connection's lines
    // that waited for its share), which must not be gone by then.
    if (listener) listener->stop();
    workers.reset();  // waits for every job, which may still send through the listener
    drop();
  }

  // Stopped before it is released: the handler reaches the listener through this fixture.
  void drop() {
    if (listener) listener->stop();
    listener.reset();
  }

  StreamListener::Options options() {
    StreamListener::Options options;
    options.queueLabel = "test.loop";
    options.requests.workers = workers.get();
    return options;
  }

  void make(const StreamListener::Options& options) {
    listener =
        std::make_unique<StreamListener>(options, [this](StreamListener::ConnectionID id, std::string& buffer,
                                                         std::size_t fresh) { return received(id, buffer, fresh); });
  }

  void startTCP(const StreamListener::Options& options) {
    make(options);
    listener->startTCP(0);
  }

  ReadOutcome received(StreamListener::ConnectionID id, std::string& buffer, std::size_t fresh) {
    largestRead = std::max(largestRead.load(), fresh);
    bytesRead += fresh;
    ReadOutcome outcome = ReadOutcome::keepReading;
    std::size_t end;
    while ((end = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, end);
      if (auto seen = lineHook()) seen(line);
      // A job the listener refuses stays in the buffer until one of the connection's finishes.
      if (line == "job" && !dispatchJob(id)) return ReadOutcome::keepReading;
      if (line == "blob" && !dispatchBlob(id)) return ReadOutcome::keepReading;
      buffer.erase(0, end + 1);
      if (line == "job" || line == "blob") continue;
      if (line == "body") {
        outcome = ReadOutcome::readBody;
        continue;
      }
      if (line == "close") return ReadOutcome::close;
      if (line == "bye") {
        listener->send(id, "bye!\n", true);
        return ReadOutcome::stopReading;
      }
      if (line == "long bye") {
        listener->send(id, std::string(kLongReply, 'L'), true);
        return ReadOutcome::stopReading;
      }
      if (line == "file") {
        listener->sendFile(id, "file:\n", FileDescriptor(::open(fileToSend.c_str(), O_RDONLY | O_CLOEXEC)), fileLength);
        return ReadOutcome::stopReading;
      }
      if (line == "pause") {
        // Holds the loop itself until the test resumes it: what peers do meanwhile waits in
        // the sockets, and the loop then sees it in the order it came.
        std::unique_lock lock(mutex);
        loopPaused = true;
        released.notify_all();
        released.wait_for(lock, quorlin::testing::kPatience, [&] { return loopResumed; });
        continue;
      }
      if (line == "hold") {
        std::lock_guard lock(mutex);
        held.push_back(id);
        return ReadOutcome::stopReading;
      }
      listener->send(id, "echo:" + line + "\n");
    }
    return outcome;
  }

  std::function<void(const std::string& line)> lineHook() {
    std::lock_guard lock(mutex);
    return onLine;
  }
  void setLineHook(std::function<void(const std::string& line)> hook) {
    std::lock_guard lock(mutex);
    onLine = std::move(hook);
  }

  bool dispatchJob(StreamListener::ConnectionID id) {
    return listener->dispatch(id, [this, id, reader = std::this_thread::get_id()] {
      {
        std::unique_lock lock(mutex);
        ranOnReader.push_back(reader == std::this_thread::get_id());
        ++started;
        mostRunning = std::max(mostRunning, ++running);
        released.wait_for(lock, quorlin::testing::kPatience, [&] { return releases > 0; });
        if (releases > 0) --releases;
        --running;
      }
      listener->send(id, "done\n");
    });
  }
  // Of a kind of their own, as the transports name theirs: the budget measures the first, then
  // reckons the others by it.
  bool dispatchBlob(StreamListener::ConnectionID id) {
    return listener->dispatch(
        id,
        [this, id] {
          ++blobsAnswered;
          listener->sendOwned(id, std::string(kBlobReply, 'B') + "\n");
        },
        {}, "blob");
  }
  void release(int jobs) {
    std::lock_guard lock(mutex);
    releases += jobs;
    released.notify_all();
  }
  int startedJobs() {
    std::lock_guard lock(mutex);
    return started;
  }
  bool lastJobRanOnReader() {
    std::lock_guard lock(mutex);
    return !ranOnReader.empty() && ranOnReader.back();
  }
  int runningJobs() {
    std::lock_guard lock(mutex);
    return running;
  }

  // Sends released jobs until one runs on the thread that read it: from then on the loop's
  // second thread stands by (right after start it may not be there yet).
  bool untilAJobRunsOnItsReader(SocketClient& client) {
    return eventually([&] {
      release(1);
      client.write("job\n");
      return client.readLines(1) == std::vector<std::string>{"done"} && lastJobRanOnReader();
    });
  }

  // Sends a job and keeps it running once it runs on the thread that read it; a job another
  // thread took (the second thread was not standing by yet, as on a busy machine) is let go and
  // the next one tried.
  bool holdAJobOnItsReader(SocketClient& client) {
    return eventually([&] {
      int before = startedJobs();
      client.write("job\n");
      if (!eventually([&] { return startedJobs() == before + 1; })) return false;
      if (lastJobRanOnReader()) return true;
      release(1);
      client.readLines(1);
      return false;
    });
  }

  StreamListener::ConnectionID heldConnection(std::size_t index) {
    std::lock_guard lock(mutex);
    return held.at(index);
  }
  std::size_t heldCount() {
    std::lock_guard lock(mutex);
    return held.size();
  }

  TemporaryFolder folder;
  // What "file" sends after its line: the first `fileLength` bytes of this file.
  std::filesystem::path fileToSend;
  std::uint64_t fileLength = 0;
  std::unique_ptr<TaskPool> workers = std::make_unique<TaskPool>(64);
  std::unique_ptr<StreamListener> listener;
  std::atomic<std::size_t> largestRead{0};
  std::atomic<std::size_t> bytesRead{0};
  std::atomic<int> blobsAnswered{0};
  std::mutex mutex;
  // Told each whole line the protocol looks at, on the loop's thread, before it acts on it.
  std::function<void(const std::string& line)> onLine;
  std::vector<StreamListener::ConnectionID> held;
  std::condition_variable released;
  bool loopPaused = false;
  bool loopResumed = false;
  int releases = 0;
  int started = 0;
  std::vector<bool> ranOnReader;  // per job: it ran on the thread whose handler dispatched it
  int running = 0;
  int mostRunning = 0;
};

TEST_F(StreamListenerTest, ServesLinesAndCountsConnectionsUntilThePeerLeaves) {
  startTCP(options());
  auto client = SocketClient::tcp(listener->localPort());
  ASSERT_TRUE(client.connected());

  client.write("a\nb");
  EXPECT_EQ(client.readLines(1), std::vector<std::string>{"echo:a"});
  client.write("\n");
  EXPECT_EQ(client.readLines(1), std::vector<std::string>{"echo:b"});
  EXPECT_EQ(listener->activeConnections(), 1);

  client.shutdownWrite();
  bool closed = false;
  EXPECT_EQ(client.readUntilClosed(&closed), "");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(eventually([&] { return listener->activeConnections() == 0; }));
}

TEST_F(StreamListenerTest, ReadsAtMostSixtyFourKibibytesAtATime) {
  startTCP(options());
  auto client = SocketClient::tcp(listener->localPort());
  std::string big(1 << 20, 'x');
  client.write(big + "\n");
  auto lines = client.readLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "echo:" + big);
  EXPECT_LE(largestRead.load(), 65536u);
}

TEST_F(StreamListenerTest, FinalReplyReachesThePeerBeforeTheEndEvenWithUnreadInput) {
  startTCP(options());
  struct Case {
    std::string request;
    bool halfClose;
    std::string reply;
  };
  // A reply larger than the socket buffers is still partly queued when the write side shuts;
  // closing over unread input then would reset the connection and cut it short. A peer blocked
  // on sending must not keep the reply from going out, nor one that shut its own side early.
  const std::string trailing(200'000, 'z');
  const std::string longReply(kLongReply, 'L');
  for (const Case& c : {Case{"bye\n", false, "bye!\n"}, Case{"bye\n" + trailing, false, "bye!\n"},
                        Case{"long bye\n" + trailing, false, longReply}, Case{"long bye\n", true, longReply}}) {
    auto client = SocketClient::tcp(listener->localPort());
    client.write(c.request);
    if (c.halfClose) client.shutdownWrite();
    bool closed = false;
    std::string reply = client.readUntilClosed(&closed);
    EXPECT_EQ(reply.size(), c.reply.size()) << c.request.substr(0, 8) << c.halfClose;
    EXPECT_TRUE(reply == c.reply);
    EXPECT_TRUE(closed);
  }
  EXPECT_TRUE(eventually([&] { return listener->activeConnections() == 0; }));
}

// A body sent from a file goes out whole behind its head, however much more it is than the
// socket takes at once; a file shorter than its announced length cuts the connection off
// rather than leaving the peer waiting for bytes that never come.
TEST_F(StreamListenerTest, FileBodyGoesOutWholeBehindItsHeadOrIsCutOffWhenTheFileIsShort) {
  startTCP(options());
  std::string content(20 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  fileToSend = folder / "clip.bin";
  {
    std::ofstream out(fileToSend, std::ios::binary);
    out << content;
  }
  struct Case {
    std::uint64_t announced;
    std::string expected;
  };
  for (const Case& c : {Case{content.size(), "file:\n" + content}, Case{1000, "file:\n" + content.substr(0, 1000)},
                        Case{content.size() + 100, "file:\n" + content}}) {
    fileLength = c.announced;
    auto client = SocketClient::tcp(listener->localPort());
    client.write("file\n");
    bool closed = false;
    std::string received = client.readUntilClosed(&closed, 30'000ms);
    EXPECT_TRUE(closed) << c.announced;
    EXPECT_EQ(received.size(), c.expected.size()) << c.announced;
    EXPECT_TRUE(received == c.expected) << c.announced;
  }
  EXPECT_TRUE(eventually([&] { return listener->activeConnections() == 0; }));
}

TEST_F(StreamListenerTest, RepliesSentFromManyThreadsArriveWholeAndNeverInterleave) {
  startTCP(options());
  auto client = SocketClient::tcp(listener->localPort());
  client.write("hold\n");
  ASSERT_TRUE(eventually([&] { return heldCount() == 1; }));

  auto id = heldConnection(0);
  std::vector<std::thread> senders;
  for (char letter = 'a'; letter < 'i'; ++letter)
    senders.emplace_back([&, letter] { listener->send(id, std::string(300'000, letter) + "\n"); });
  for (auto& sender : senders) sender.join();

  auto lines = client.readLines(8);
  ASSERT_EQ(lines.size(), 8u);
  std::set<char> letters;
  for (const auto& line : lines) {
    ASSERT_EQ(line.size(), 300'000u);
    EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "reply bytes interleaved";
    letters.insert(line[0]);
  }
  EXPECT_EQ(letters.size(), 8u);
}

TEST_F(StreamListenerTest, IdleTimerClosesOnlyConnectionsStillReading) {
  auto settings = options();
  settings.idleTimeout = std::chrono::milliseconds(100);
  startTCP(settings);

  auto waiting = SocketClient::tcp(listener->localPort());
  waiting.write("hold\n");
  ASSERT_TRUE(eventually([&] { return heldCount() == 1; }));

  auto silent = SocketClient::tcp(listener->localPort());
  silent.write("unfinished");
  bool closed = false;
  EXPECT_EQ(silent.readUntilClosed(&closed), "");
  EXPECT_TRUE(closed);

  // The held connection has been quiet longer than the idle time, yet it awaits its reply.
  EXPECT_TRUE(listener->send(heldConnection(0), "late\n", true));
  EXPECT_EQ(waiting.readUntilClosed(&closed), "late\n");
  EXPECT_TRUE(closed);
}

TEST_F(StreamListenerTest, FinalReplyThePeerStopsTakingIsGivenUpAfterTheIdleTime) {
  auto settings = options();
  settings.idleTimeout = std::chrono::milliseconds(100);
  startTCP(settings);
  auto client = SocketClient::tcp(listener->localPort());
  client.write("long bye\n");
  ASSERT_TRUE(eventually([&] { return listener->activeConnections() == 1; }));
  EXPECT_TRUE(eventually([&] { return listener->activeConnections() == 0; }));
}

TEST_F(StreamListenerTest, AtTheCapNewPeersWaitUntilAConnectionCloses) {
  struct Case {
    std::string name;
    std::optional<std::chrono::milliseconds> headTimeout;
    std::string firstRequest;
  };
  // With a head deadline a connection past its head is never evicted to make room.
  for (const Case& c : {Case{"no head deadline", std::nullopt, "x\n"}, Case{"heads complete", 10'000ms, "body\nx\n"}}) {
    auto settings = options();
    settings.maxConnections = 2;
    settings.headTimeout = c.headTimeout;
    startTCP(settings);

    auto first = SocketClient::tcp(listener->localPort());
    auto second = SocketClient::tcp(listener->localPort());
    first.write(c.firstRequest);
    second.write("hold\n");
    ASSERT_EQ(first.readLines(1), std::vector<std::string>{"echo:x"}) << c.name;
    ASSERT_TRUE(eventually([&] { return heldCount() == 1; })) << c.name;

    // The third peer's connect completes in the backlog; it is neither served nor closed.
    auto third = SocketClient::tcp(listener->localPort());
    ASSERT_TRUE(third.connected());
    third.write("z\n");
    bool closed = false;
    EXPECT_EQ(third.readFor(200ms, &closed), "") << c.name;
    EXPECT_FALSE(closed) << c.name;
    EXPECT_EQ(listener->activeConnections(), 2) << c.name;

    first.write("close\n");
    EXPECT_EQ(third.readLines(1), std::vector<std::string>{"echo:z"}) << c.name;
    EXPECT_EQ(listener->activeConnections(), 2) << c.name;
    drop();
    held.clear();
  }
}

// A peer that keeps its connection open between requests may send on it just as it is chosen to
// make room at the cap: what it had sent is read and answered before the connection closes, and
// the newcomer is served.
TEST_F(StreamListenerTest, AtTheCapAnIdleConnectionThatGivesWayAnswersWhatItsPeerHadSentFirst) {
  auto settings = options();
  settings.maxConnections = 2;
  settings.idleGivesWayAtCap = true;
  settings.answersWhileDraining = true;
  std::string path = (folder / "cap.sock").string();
  make(settings);
  listener->startUnix(path);

  auto idle = SocketClient::unix(path);
  idle.write("hi\n");
  ASSERT_EQ(idle.readLines(1), std::vector<std::string>{"echo:hi"});
  auto pausing = SocketClient::unix(path);
  pausing.write("pause\n");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(released.wait_for(lock, quorlin::testing::kPatience, [&] { return loopPaused; }));
  }
  // The newcomer first, then the idle peer's line: the loop makes room before it reads the line.
  auto newcomer = SocketClient::unix(path);
  ASSERT_TRUE(newcomer.connected());
  ASSERT_TRUE(idle.write("late\n"));
  {
    std::lock_guard lock(mutex);
    loopResumed = true;
    released.notify_all();
  }

  EXPECT_EQ(idle.readLines(1), std::vector<std::string>{"echo:late"});
  bool closed = false;
  EXPECT_EQ(idle.readUntilClosed(&closed), "");
  EXPECT_TRUE(closed);
  newcomer.write("x\n");
  EXPECT_EQ(newcomer.readLines(1), std::vector<std::string>{"echo:x"});
  EXPECT_EQ(listener->activeConnections(), 2);
}

TEST_F(StreamListenerTest, AtTheCapTheOldestHeadSenderMakesRoom) {
  auto settings = options();
  settings.maxConnections = 3;
  settings.headTimeout = 10'000ms;
  startTCP(settings);

  auto oldestHead = SocketClient::tcp(listener->localPort());
  oldestHead.write("GET / HT");
  ASSERT_TRUE(eventually([&] { return listener->activeConnections() == 1; }));
  auto inBody = SocketClient::tcp(listener->localPort());
  inBody.write("body\n");
  ASSERT_TRUE(eventually([&] { return listener->activeConnections() == 2; }));
  auto newerHead = SocketClient::tcp(listener->localPort());
  newerHead.write("GET / HT");
  ASSERT_TRUE(eventually([&] { return listener->activeConnections() == 3; }));

  auto newcomer = SocketClient::tcp(listener->localPort());
  newcomer.write("n\n");
  EXPECT_EQ(newcomer.readLines(1), std::vector<std::string>{"echo:n"});
  bool closed = false;
  EXPECT_EQ(oldestHead.readUntilClosed(&closed), "");
  EXPECT_TRUE(closed);

  inBody.write("b\n");
  EXPECT_EQ(inBody.readLines(1), std::vector<std::string>{"echo:b"});
  newerHead.write("\nh\n");
  EXPECT_EQ(newerHead.readLines(2), (std::vector<std::string>{"echo:GET / HT", "echo:h"}));
  EXPECT_EQ(listener->activeConnections(), 3);
}

// At the cap with nobody to close yet, accepting waits; it resumes as soon as a head passes its
// deadline at the cap, not only once a connection ends.
TEST_F(StreamListenerTest, AtTheCapAHeadMakesRoomOnceItPassesItsDeadlineAtTheCap) {
  auto settings = options();
  settings.maxConnections = 1;
  settings.headTimeout = 60'000ms;
  settings.headTimeoutAtCap = 300ms;
  startTCP(settings);

  auto slowHead = SocketClient::tcp(listener->localPort());
  slowHead.write("GET / HT");
  ASSERT_TRUE(eventually([&] { return listener->activeConnections() == 1; }));
  auto newcomer = SocketClient::tcp(listener->localPort());
  newcomer.write("n\n");
  EXPECT_EQ(newcomer.readLines(1), std::vector<std::string>{"echo:n"});
  bool closed = false;
  EXPECT_EQ(slowHead.readUntilClosed(&closed), "");
  EXPECT_TRUE(closed);
}

TEST_F(StreamListenerTest, HeadMustBeCompleteWithinItsDeadlineHoweverSteadyItsBytes) {
  auto settings = options();
  settings.headTimeout = 300ms;
  settings.idleTimeout = 60'000ms;
  startTCP(settings);

  // Past its head before the trickler even starts, so it outlives the trickler's deadline.
  auto pastHead = SocketClient::tcp(listener->localPort());
  pastHead.write("body\n");
  ASSERT_TRUE(eventually([&] { return listener->activeConnections() == 1; }));

  // A byte every 20 ms restarts any idle timer; only a deadline for the whole head ends it.
  auto trickler = SocketClient::tcp(listener->localPort());
  EXPECT_TRUE(trickleUntilClosed(trickler, "G", 20ms));

  pastHead.write("still here\n");
  EXPECT_EQ(pastHead.readLines(1), std::vector<std::string>{"echo:still here"});
}

TEST_F(StreamListenerTest, BodySlowerThanTheMinimumRateIsClosedAfterTheGrace) {
  auto settings = options();
  settings.minimumBodyRate = StreamListener::MinimumRate{1000, 200ms};
  settings.idleTimeout = 60'000ms;
  startTCP(settings);

  auto slow = SocketClient::tcp(listener->localPort());
  auto steady = SocketClient::tcp(listener->localPort());
  slow.write("body\n");
  steady.write("body\n");
  // The slow body sends 50 bytes a second, the steady one twenty times the minimum.
  bool slowClosed = false;
  auto deadline = std::chrono::steady_clock::now() + quorlin::testing::kPatience;
  while (!slowClosed && std::chrono::steady_clock::now() < deadline) {
    slow.write("s");
    steady.write(std::string(400, 'b'));
    slow.readFor(20ms, &slowClosed);
  }
  EXPECT_TRUE(slowClosed);

  steady.write("\nping\n");
  auto lines = steady.readLines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "echo:ping");
}

// With sixteen requests in flight a connection starts nothing more, but reads on what its peer
// sends behind them, up to its bound of input waiting for its turn (so that a cancel among it is
// seen before the request it names starts); past that bound its bytes stay in the socket. Each
// finished request lets one of those waiting start, in order.
TEST_F(StreamListenerTest, AtItsShareAConnectionStartsNothingMoreAndReadsOnlyUpToItsWaitingBound) {
  struct Case {
    const char* name;
    std::size_t maxWaitingInputBytes;
    bool pingRead;
  };
  for (const Case& c : {Case{"within the bound", StreamListener::Options().maxWaitingInputBytes, true},
                        Case{"past the bound", 8, false}}) {
    SCOPED_TRACE(c.name);
    auto options = this->options();
    options.maxWaitingInputBytes = c.maxWaitingInputBytes;
    startTCP(options);
    bytesRead = 0;
    auto client = SocketClient::tcp(listener->localPort());
    std::string jobs;
    for (int i = 0; i < 20; ++i) jobs += "job\n";
    client.write(jobs);
    ASSERT_TRUE(eventually([&] { return startedJobs() == 16 && bytesRead.load() == jobs.size(); }));

    client.write("ping\n");
    if (c.pingRead) {
      ASSERT_TRUE(eventually([&] { return bytesRead.load() == jobs.size() + 5; }));
    }
    // The ping waits behind the jobs: nothing answers it yet, and nothing more starts.
    EXPECT_EQ(client.readFor(100ms), "");
    EXPECT_EQ(bytesRead.load(), jobs.size() + (c.pingRead ? 5 : 0));
    EXPECT_EQ(startedJobs(), 16);

    release(1);
    EXPECT_EQ(client.readLines(1), std::vector<std::string>{"done"});
    ASSERT_TRUE(eventually([&] { return startedJobs() == 17; }));

    release(19);
    auto lines = client.readLines(20);
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "done"), 19);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "echo:ping"), 1);
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(mostRunning, 16);
      started = 0;
      mostRunning = 0;
    }
    drop();
  }
}

// What a peer hands over together may be more than its socket holds, refilled as it is read (a
// relay's held calls and their cancels): while lines of its connection wait for their turn, a
// burst reads on past a short read until the socket is found empty, so that all of it is read
// before the calls of it start. Bytes that arrive in the socket during the burst, after a short
// read, are read in it, before the connection the loop serves next.
TEST_F(StreamListenerTest, WhileLinesWaitABurstReadsOnPastAShortReadUntilTheSocketIsEmpty) {
  auto options = this->options();
  options.maxRequestsInFlight = 1;
  make(options);
  const std::string path = (folder / "burst.sock").string();
  listener->startUnix(path);
  auto pauser = SocketClient::unix(path);
  auto waiting = SocketClient::unix(path);
  auto next = SocketClient::unix(path);
  waiting.write("job\n");
  ASSERT_TRUE(eventually([&] { return startedJobs() == 1; }));
  next.write("hello\n");
  ASSERT_EQ(next.readLines(1), std::vector<std::string>{"echo:hello"});

  // The refill comes while the protocol looks at what the burst's short read brought.
  const std::string sent = "more\njob\n", refill = "after\n", ping = "ping\n";
  std::atomic<std::size_t> readBeforePing{0};
  setLineHook([&](const std::string& line) {
    if (line == "more") waiting.write(refill);
    if (line == "ping") readBeforePing = bytesRead.load();
  });
  // Both peers send while the loop is held: the waiting connection's bytes came first, and it is
  // served first.
  pauser.write("pause\n");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return loopPaused;
  }));
  const std::size_t before = bytesRead.load();
  waiting.write(sent);
  next.write(ping);
  {
    std::lock_guard lock(mutex);
    loopResumed = true;
    released.notify_all();
  }
  ASSERT_EQ(next.readLines(1), std::vector<std::string>{"echo:ping"});
  EXPECT_EQ(readBeforePing.load() - before, sent.size() + refill.size() + ping.size())
      << "the burst ended at its short read, the refill left in the socket";
  setLineHook(nullptr);
}

// A peer that sends and never reads used to have every reply queued for it, without bound.
TEST_F(StreamListenerTest, PeerThatReadsNothingIsNotAnsweredPastTheUnsentBoundUntilItReads) {
  auto options = this->options();
  options.maxUnsentBytes = 4 * kBlobReply;
  make(options);
  auto path = folder / "blobs.sock";
  listener->startUnix(path);
  auto client = SocketClient::unix(path);
  constexpr int kRequests = 200;
  std::string requests;
  for (int i = 0; i < kRequests; ++i) requests += "blob\n";
  ASSERT_TRUE(client.write(requests));
  ASSERT_TRUE(eventually([&] { return blobsAnswered.load() >= 4; }));

  // What the socket holds, the bound, and the requests in flight when it was passed; never all.
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(blobsAnswered.load(), 40);

  // Reading resumes the requests that waited in the input.
  auto lines = client.readLines(kRequests);
  EXPECT_EQ(lines.size(), std::size_t(kRequests));
  EXPECT_EQ(blobsAnswered.load(), kRequests);
  client.write("ping\n");
  EXPECT_EQ(client.readLines(1), std::vector<std::string>{"echo:ping"});
}

// Peers that each stay inside their own bound still cannot add up past the budget they share:
// over it, a request waits, whether its connection holds replies or not, so that no number of
// peers leaving replies unread adds up; once the peers read, every request is answered, the
// newcomer's too.
TEST_F(StreamListenerTest, ConnectionsSharingABudgetHoldNoMoreThanItAndEveryOneStillGetsAnswers) {
  auto options = this->options();
  options.maxUnsentBytes = 1000 * kBlobReply;  // out of the way: only the budget bounds them
  options.requests.budget = std::make_shared<ReplyBudget>(8 * kBlobReply);
  make(options);
  auto path = folder / "budget.sock";
  listener->startUnix(path);
  constexpr int kClients = 4;
  constexpr int kRequests = 100;
  std::string requests;
  for (int i = 0; i < kRequests; ++i) requests += "blob\n";
  std::vector<SocketClient> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(SocketClient::unix(path));
    ASSERT_TRUE(clients.back().write(requests));
  }
  ASSERT_TRUE(eventually([&] { return blobsAnswered.load() >= 4; }));
  std::this_thread::sleep_for(200ms);
  // The budget (each reply reckoned twice while built), the few let past it and the first, built
  // alone to measure the kind, and what each connection's socket took in, no longer held here (its
  // send buffer, some three replies: the connections take turns, so each has filled its own); far
  // from the 400 the connections' own bound lets through.
  constexpr int kSocketTakes = 4;
  EXPECT_LE(blobsAnswered.load(), 8 + 2 + 1 + kClients * kSocketTakes) << "answered while nothing was read";

  auto newcomer = SocketClient::unix(path);
  newcomer.write("blob\n");
  std::vector<std::thread> readers;
  std::vector<std::size_t> read(kClients);
  for (int c = 0; c < kClients; ++c) readers.emplace_back([&, c] { read[c] = clients[c].readLines(kRequests).size(); });
  EXPECT_EQ(newcomer.readLines(1).size(), 1u);
  for (auto& reader : readers) reader.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(read[c], std::size_t(kRequests)) << "client " << c;
}

TEST_F(StreamListenerTest, PeerThatEndsItsInputGetsEveryReplyOwedThenTheEnd) {
  startTCP(options());
  auto client = SocketClient::tcp(listener->localPort());
  std::string jobs;
  for (int i = 0; i < 20; ++i) jobs += "job\n";
  client.write(jobs + "unfinished");
  client.shutdownWrite();
  ASSERT_TRUE(eventually([&] { return startedJobs() == 16; }));

  release(20);
  bool closed = false;
  std::string replies = client.readUntilClosed(&closed);
  EXPECT_EQ(std::count(replies.begin(), replies.end(), '\n'), 20) << replies;
  EXPECT_TRUE(closed);
  EXPECT_TRUE(eventually([&] { return listener->activeConnections() == 0; }));
}

TEST_F(StreamListenerTest, UnixPeersOfAnotherUserAreRefused) {
  struct Case {
    uid_t required;
    bool served;
  };
  for (Case c : {Case{::geteuid(), true}, Case{::geteuid() + 1, false}}) {
    auto settings = options();
    settings.requiredPeerUID = c.required;
    make(settings);
    auto path = folder / "peer.sock";
    std::filesystem::remove(path);
    listener->startUnix(path);

    auto client = SocketClient::unix(path);
    ASSERT_TRUE(client.connected());
    client.write("who\n");
    bool closed = false;
    if (c.served) {
      EXPECT_EQ(client.readLines(1), std::vector<std::string>{"echo:who"});
      EXPECT_EQ(listener->activeConnections(), 1);
    } else {
      EXPECT_EQ(client.readUntilClosed(&closed), "");
      EXPECT_TRUE(closed);
      EXPECT_EQ(listener->activeConnections(), 0);
    }
    drop();
  }
}

TEST_F(StreamListenerTest, UnixSocketFileIsPrivateWhateverTheUmask) {
  make(options());
  auto path = folder / "private.sock";
  mode_t previous = ::umask(0);
  listener->startUnix(path);
  ::umask(previous);

  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(StreamListenerTest, StopEndsEveryAcceptedConnection) {
  startTCP(options());
  auto reading = SocketClient::tcp(listener->localPort());
  auto waiting = SocketClient::tcp(listener->localPort());
  reading.write("partial");
  waiting.write("hold\n");
  ASSERT_TRUE(eventually([&] { return heldCount() == 1 && listener->activeConnections() == 2; }));

  listener->stop();
  EXPECT_EQ(listener->activeConnections(), 0);
  for (auto* client : {&reading, &waiting}) {
    bool closed = false;
    EXPECT_EQ(client->readUntilClosed(&closed), "");
    EXPECT_TRUE(closed);
  }
  EXPECT_FALSE(listener->send(heldConnection(0), "too late\n"));
  EXPECT_EQ(SocketClient::tcp(listener->localPort()).connected(), false);
  listener->stop();  // a second stop does nothing
}

// A peer's cancel: a request waiting for a worker never runs; a running one sees its stop token
// stopped and can commit nothing more; a key not in flight changes nothing.
TEST_F(StreamListenerTest, ACancelledRequestNeverStartsOrStopsAndCommitsNothingMore) {
  workers = std::make_unique<TaskPool>(1);
  startTCP(options());
  auto client = SocketClient::tcp(listener->localPort());
  client.write("hold\n");
  ASSERT_TRUE(eventually([&] { return heldCount() == 1; }));
  auto id = heldConnection(0);

  std::atomic<bool> runningStarted{false}, sawStop{false}, commitRefused{false}, runningEnded{false};
  std::atomic<bool> waitingRan{false};
  RequestKey runningKey = 0, waitingKey = 0;
  ASSERT_TRUE(listener->dispatch(
      id,
      [&] {
        runningStarted = true;
        sawStop = !quorlin::platform::sleepFor(quorlin::testing::kPatience, quorlin::platform::currentStopToken());
        try {
          (void)quorlin::platform::CommitFence::enterCommit();
        } catch (const Error&) {
          commitRefused = true;
        }
        runningEnded = true;
      },
      {}, {}, &runningKey));
  ASSERT_TRUE(eventually([&] { return runningStarted.load(); }));
  // The pool's one worker is taken: this one waits for it.
  ASSERT_TRUE(listener->dispatch(
      id, [&] { waitingRan = true; }, {}, {}, &waitingKey));

  EXPECT_FALSE(listener->cancel(id, waitingKey + 1000));
  EXPECT_FALSE(listener->cancel(id + 1, runningKey));
  EXPECT_TRUE(listener->cancel(id, waitingKey));
  EXPECT_TRUE(listener->cancel(id, runningKey));
  EXPECT_FALSE(listener->cancel(id, runningKey)) << "cancelled once";
  ASSERT_TRUE(eventually([&] { return runningEnded.load(); }));
  EXPECT_TRUE(sawStop);
  EXPECT_TRUE(commitRefused);
  // Both finish: the connection holds no request any more, and the waiting one never ran.
  ASSERT_TRUE(eventually([&] { return workers->isIdle(); }));
  EXPECT_FALSE(waitingRan);
  EXPECT_FALSE(listener->cancel(id, runningKey));
}

// Work that its cancel wakes stores nothing, however soon it tries: its gate is shut before it can
// see the stop. The work's own stop callback, which runs inside the cancel, holds the cancel until
// the work has tried to commit.
TEST_F(StreamListenerTest, RunningWorkWokenByItsCancelFindsItsCommitsAlreadyShut) {
  startTCP(options());
  auto client = SocketClient::tcp(listener->localPort());
  client.write("hold\n");
  ASSERT_TRUE(eventually([&] { return heldCount() == 1; }));
  auto id = heldConnection(0);

  std::mutex triedMutex;
  std::condition_variable triedChanged;
  bool tried = false;
  std::atomic<bool> running{false}, commitRefused{false};
  RequestKey key = 0;
  ASSERT_TRUE(listener->dispatch(
      id,
      [&] {
        auto token = quorlin::platform::currentStopToken();
        std::stop_callback holdTheCancel(token, [&] {
          std::unique_lock lock(triedMutex);
          triedChanged.wait_for(lock, kPatience, [&] { return tried; });
        });
        running = true;
        while (!token.stop_requested()) std::this_thread::yield();
        try {
          (void)quorlin::platform::CommitFence::enterCommit();
        } catch (const Error&) {
          commitRefused = true;
        }
        std::lock_guard lock(triedMutex);
        tried = true;
        triedChanged.notify_all();
      },
      {}, {}, &key));
  ASSERT_TRUE(eventually([&] { return running.load(); }));
  EXPECT_TRUE(listener->cancel(id, key));
  ASSERT_TRUE(eventually([&] { return workers->isIdle(); }));
  EXPECT_TRUE(commitRefused);
}

// An owner that stops its listener must find its requests' work done and let go: the agent
// closes its database only once no request holds it.
TEST_F(StreamListenerTest, StopWaitsForDispatchedWorkAndWhatItHolds) {
  startTCP(options());
  auto client = SocketClient::tcp(listener->localPort());
  client.write("hold\n");
  ASSERT_TRUE(eventually([&] { return heldCount() == 1; }));
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> watch = sentinel;
  std::atomic<bool> workDone{false};
  ASSERT_TRUE(listener->dispatch(heldConnection(0), [this, sentinel = std::move(sentinel), &workDone] {
    std::unique_lock lock(mutex);
    released.wait_for(lock, quorlin::testing::kPatience, [&] { return releases > 0; });
    workDone = true;
  }));
  // The work is let go only after stop() began waiting for it.
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    release(1);
  });
  listener->stop();
  EXPECT_TRUE(workDone);
  EXPECT_TRUE(watch.expired());
  releaser.join();
}

TEST_F(StreamListenerTest, ResetByThePeerGivesTheConnectionUp) {
  startTCP(options());
  auto client = SocketClient::tcp(listener->localPort());
  client.write("partial");
  ASSERT_TRUE(eventually([&] { return listener->activeConnections() == 1; }));
  client.closeWithReset();
  EXPECT_TRUE(eventually([&] { return listener->activeConnections() == 0; }));
}

TEST_F(StreamListenerTest, WritingToAVanishedPeerNeitherKillsNorLeaks) {
  startTCP(options());
  {
    auto client = SocketClient::tcp(listener->localPort());
    client.write("hold\n");
    ASSERT_TRUE(eventually([&] { return heldCount() == 1; }));
  }
  // Without MSG_NOSIGNAL this would end the test process with SIGPIPE.
  for (int i = 0; i < 4; ++i) listener->send(heldConnection(0), std::string(1 << 20, 'q'));
  EXPECT_TRUE(eventually([&] { return listener->activeConnections() == 0; }));
}

TEST(StreamListenerLifetime, LastOwnerLettingGoOnTheLoopThreadEndsCleanly) {
  auto slot = std::make_shared<std::unique_ptr<StreamListener>>();
  // The socket's end orders nothing in memory: the slot is read here only once the loop thread says
  // it let go.
  auto letGo = std::make_shared<std::atomic<bool>>(false);
  StreamListener::Options options;
  options.queueLabel = "test.loop";
  *slot =
      std::make_unique<StreamListener>(options, [slot = std::weak_ptr(slot), letGo](auto, std::string&, std::size_t) {
        if (auto owner = slot.lock()) owner->reset();  // destroys the listener from inside its loop
        letGo->store(true);
        return ReadOutcome::keepReading;
      });
  (*slot)->startTCP(0);
  auto client = SocketClient::tcp((*slot)->localPort());
  client.write("anything");
  bool closed = false;
  EXPECT_EQ(client.readUntilClosed(&closed), "");
  EXPECT_TRUE(closed);
  ASSERT_TRUE(eventually([&] { return letGo->load(); }));
  EXPECT_EQ(*slot, nullptr);
}

TEST_F(StreamListenerTest, StartFailuresAreDescribedErrors) {
  startTCP(options());
  StreamListener other(options(), [](auto, std::string&, std::size_t) { return ReadOutcome::close; });
  std::string port = std::to_string(listener->localPort());
  try {
    other.startTCP(listener->localPort());
    FAIL() << "bound a port in use";
  } catch (const Error& error) {
    EXPECT_EQ(error.domain(), kPosixErrorDomain);
    EXPECT_EQ(error.message().rfind("bind 127.0.0.1:" + port + ": ", 0), 0u) << error.message();
  }

  for (const auto& path : {folder / "missing" / "x.sock", folder / std::string(120, 'p')}) {
    StreamListener unix(options(), [](auto, std::string&, std::size_t) { return ReadOutcome::close; });
    EXPECT_THROW(unix.startUnix(path), Error) << path;
  }
}

}  // namespace

// A request read by the loop starts on the thread that read it, without waiting for a worker to
// wake; one that runs long leaves the loop to the listener's other thread, so every other peer
// is still served meanwhile.
TEST_F(StreamListenerTest, ARequestRunsOnTheThreadThatReadItAndALongOneLeavesTheLoopToTheOther) {
  startTCP(options());
  auto slow = SocketClient::tcp(listener->localPort());
  auto other = SocketClient::tcp(listener->localPort());
  ASSERT_TRUE(holdAJobOnItsReader(slow));
  for (const char* line : {"ping", "pong"}) {
    other.write(std::string(line) + "\n");
    EXPECT_EQ(other.readLines(1), std::vector<std::string>{std::string("echo:") + line});
  }
  // A new connection is accepted and read meanwhile.
  auto late = SocketClient::tcp(listener->localPort());
  late.write("late\n");
  EXPECT_EQ(late.readLines(1), std::vector<std::string>{"echo:late"});
  EXPECT_EQ(runningJobs(), 1);

  release(1);
  EXPECT_EQ(slow.readLines(1), std::vector<std::string>{"done"});
  // The thread that ran it stands by again: the next request runs on its reader too.
  EXPECT_TRUE(untilAJobRunsOnItsReader(other));
}

TEST_F(StreamListenerTest, StopWaitsForTheRequestTheLoopsThreadRuns) {
  startTCP(options());
  auto client = SocketClient::tcp(listener->localPort());
  ASSERT_TRUE(holdAJobOnItsReader(client));

  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    release(1);
  });
  listener->stop();
  EXPECT_EQ(runningJobs(), 0);
  EXPECT_EQ(listener->activeConnections(), 0);
  releaser.join();
}
