#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "QuorlinAgent/net/StreamListener.h"
#include "QuorlinAgent/platform/Tasks.h"
#include "support/Eventually.h"
#include "support/SocketClient.h"
#include "support/TemporaryFolder.h"

using namespace quorlin::net;
using quorlin::platform::TaskPool;
using namespace quorlin::testing;
using ReadOutcome = StreamListener::ReadOutcome;

namespace {

// A line protocol whose "job" (and every line starting so) runs on the workers until the test
// releases it, then answers "done", or waits in the input for the connection's turn at its share;
// "long" is answered with kLongReply bytes at once; "pause" holds the loop's thread until
// the test resumes it; every other line is echoed, or refused while the listener stops, as the
// socket transport refuses what it reads then.
class StreamListenerDrainTest : public ::testing::Test {
 protected:
  // More than a Unix socket's buffers take, less than a connection may leave untaken before it is
  // read no more: a peer that has not read yet leaves most of it queued in the listener.
  static constexpr std::size_t kLongReply = 1536 * 1024;

  void TearDown() override {
    resumeLoop();
    release();
    releaseClaims();
    EXPECT_TRUE(eventually([&] { return claimsFinished.load() == claimsStarted(); }));
    if (listener) listener->stop();
    // A job may run on the loop's own thread rather than on the workers: each is waited for,
    // since it still sends through the listener.
    EXPECT_TRUE(eventually([&] { return finished.load() == startedJobs(); }));
    workers.reset();
    listener.reset();
  }

  // On TCP; with `unixPath`, on a Unix socket whose peers are answered while the listener stops
  // and whose idle connections give way at the cap, as the socket transport's are.
  void start(std::chrono::milliseconds drainBound, const std::string& unixPath = {}, std::size_t maxConnections = 64) {
    StreamListener::Options options;
    options.queueLabel = "test.drain";
    options.maxConnections = maxConnections;
    options.answersWhileDraining = options.idleGivesWayAtCap = !unixPath.empty();
    options.maxRequestsInFlight = maxRequestsInFlight;
    options.maxUnsentBytes = maxUnsentBytes;
    options.requests = {workers.get(), drainBound, [this](std::size_t requests) { cut += requests; }};
    options.requests.budget = budget;
    options.requests.stalledReaderBound = stalledReaderBound;
    options.requests.deliveryBound = deliveryBound;
    listener = std::make_unique<StreamListener>(
        options, [this](StreamListener::ConnectionID id, std::string& buffer, std::size_t) {
          std::size_t at = 0;
          for (std::size_t end; (end = buffer.find('\n', at)) != std::string::npos; at = end + 1) {
            std::string line = buffer.substr(at, end - at);
            bool stopping = listener->draining();
            if (!stopping && line.starts_with("job") && !listener->dispatch(id, [this, id] { runJob(id); })) break;
            if (!stopping && (line == "claim" || line == "final")) {
              bool final = line == "final";
              if (!listener->dispatch(id, [this, id, final] { runClaimingJob(id, final); })) break;
              ++linesHandled;
              if (!final) continue;
              buffer.erase(0, end + 1);
              return ReadOutcome::stopReading;
            }
            ++linesHandled;
            if (stopping) {
              if (!watchedLines.empty() && line.starts_with(watchedLines)) noteHeldAtRefusal();
              listener->send(id, "refused:" + line + "\n");
            } else if (line.starts_with("job")) {
              // Running.
            } else if (line == "long") {
              listener->send(id, std::string(kLongReply - 1, 'L') + "\n");
            } else if (line == "pause") {
              holdLoop();
            } else {
              listener->send(id, "echo:" + line + "\n");
            }
          }
          buffer.erase(0, at);
          return ReadOutcome::keepReading;
        });
    if (unixPath.empty()) listener->startTCP(0);
    else listener->startUnix(unixPath);
  }

  // Replies wait for the peer of the watched lines alone: the budget counts them, beside what
  // running requests are reckoned to add.
  void noteHeldAtRefusal() {
    std::size_t held = budget->held();
    for (std::size_t most = mostHeldAtARefusal; held > most;) mostHeldAtARefusal.compare_exchange_weak(most, held);
  }

  void holdLoop() {
    std::unique_lock lock(mutex);
    loopPaused = true;
    released.notify_all();
    released.wait_for(lock, kPatience, [&] { return loopResumed; });
  }

  bool loopHeld() {
    std::unique_lock lock(mutex);
    return released.wait_for(lock, kPatience, [&] { return loopPaused; });
  }

  // Work counts itself in `count`, then waits until the test opens `gate`.
  void countThenWait(int& count, const bool& gate) {
    std::unique_lock lock(mutex);
    ++count;
    released.notify_all();
    released.wait_for(lock, kPatience, [&] { return gate; });
  }

  void open(bool& gate) {
    std::lock_guard lock(mutex);
    gate = true;
    released.notify_all();
  }

  int counted(const int& count) {
    std::lock_guard lock(mutex);
    return count;
  }

  void resumeLoop() { open(loopResumed); }

  void runJob(StreamListener::ConnectionID id) {
    countThenWait(started, isReleased);
    sentDone = listener->send(id, "done\n");
    ++finished;
  }

  void release() { open(isReleased); }

  // "claim" and "final": the work takes its request's answer at once, then sends it once the test
  // lets it ("final" as the connection's last reply, its protocol having stopped reading).
  void runClaimingJob(StreamListener::ConnectionID id, bool final) {
    bool answers = StreamListener::claimAnswer();
    countThenWait(claimed, claimsReleased);
    if (answers) sentClaimed = listener->send(id, "answered\n", final);
    ++claimsFinished;
  }

  void releaseClaims() { open(claimsReleased); }

  int claimsStarted() { return counted(claimed); }

  int startedJobs() { return counted(started); }

  TemporaryFolder folder;
  std::unique_ptr<TaskPool> workers = std::make_unique<TaskPool>(4);
  std::unique_ptr<StreamListener> listener;
  std::mutex mutex;
  std::condition_variable released;
  bool isReleased = false;
  bool loopPaused = false;
  bool loopResumed = false;
  int started = 0;
  bool claimsReleased = false;
  int claimed = 0;
  std::atomic<int> claimsFinished{0};
  std::atomic<bool> sentClaimed{false};
  std::atomic<bool> sentDone{false};
  std::atomic<int> finished{0};
  std::atomic<std::size_t> cut{0};
  std::atomic<int> linesHandled{0};
  std::size_t maxRequestsInFlight = 16;
  std::size_t maxUnsentBytes = 2 * 1024 * 1024;
  std::shared_ptr<ReplyBudget> budget = std::make_shared<ReplyBudget>();
  // The most that waited for a peer when a line starting with `watchedLines` was refused.
  std::string watchedLines;
  std::atomic<std::size_t> mostHeldAtARefusal{0};
  // After the drain's bound: how long a peer may take nothing, and how long delivery goes on.
  std::chrono::milliseconds stalledReaderBound = StreamListener::kStalledReaderBound;
  std::chrono::milliseconds deliveryBound = StreamListener::kDeliveryBound;
};

// A take-down must not cost a client the reply it is owed: its request runs to its end, the
// reply goes out, and only then does the connection close.
TEST_F(StreamListenerDrainTest, StopAnswersTheRequestsAlreadyReadBeforeClosingTheirConnections) {
  start(StreamListener::kDrainBound);
  auto idle = SocketClient::tcp(listener->localPort());
  auto busy = SocketClient::tcp(listener->localPort());
  idle.write("hello\n");
  ASSERT_EQ(idle.readLines(1), std::vector<std::string>{"echo:hello"});
  busy.write("job\n");
  ASSERT_TRUE(eventually([&] { return startedJobs() == 1; }));

  std::thread stopper([&] { listener->stop(); });
  // Nobody connects any more, and a connection owed nothing closes at once.
  bool idleClosed = false;
  EXPECT_EQ(idle.readUntilClosed(&idleClosed), "");
  EXPECT_TRUE(idleClosed);
  ASSERT_TRUE(eventually([&] { return !SocketClient::tcp(listener->localPort()).connected(); }));
  EXPECT_EQ(listener->activeConnections(), 1);

  release();
  bool busyClosed = false;
  EXPECT_EQ(busy.readUntilClosed(&busyClosed), "done\n");
  EXPECT_TRUE(busyClosed);
  stopper.join();
  EXPECT_TRUE(sentDone);
  EXPECT_EQ(cut, 0u);
  EXPECT_EQ(listener->activeConnections(), 0);
}

// The bound is over as soon as the stop begins: the request still running is cut, and told.
TEST_F(StreamListenerDrainTest, ARequestStillRunningAtTheBoundIsCutAndTold) {
  start(std::chrono::milliseconds(0));
  auto busy = SocketClient::tcp(listener->localPort());
  busy.write("job\n");
  ASSERT_TRUE(eventually([&] { return startedJobs() == 1; }));

  listener->stop();
  bool closed = false;
  EXPECT_EQ(busy.readUntilClosed(&closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(cut, 1u);
  release();
  ASSERT_TRUE(eventually([&] { return finished.load() == 1; }));
  EXPECT_FALSE(sentDone);
}

// A request whose work took its answer before the stop's bound, its reply still on its way, is
// not cut (nor counted as cut): its reply reaches its peer, and only then does its connection end,
// whether the connection is read while the listener stops (a socket connection whose line it
// answers) or waits for its one reply (an exchange whose protocol stopped reading). Another
// connection's request, running unanswered, is cut as before.
class StreamListenerAnswerAtTheBoundTest : public StreamListenerDrainTest,
                                           public ::testing::WithParamInterface<const char*> {};

TEST_P(StreamListenerAnswerAtTheBoundTest, AnAnswerTakenBeforeTheBoundReachesThePeerBeforeTheEnd) {
  const bool final = std::string(GetParam()) == "final";
  const std::string path = (folder / "bound.sock").string();
  start(std::chrono::milliseconds(50), final ? std::string() : path);
  auto connect = [&] { return final ? SocketClient::tcp(listener->localPort()) : SocketClient::unix(path); };
  auto running = connect();
  running.write("job\n");
  auto answering = connect();
  answering.write(std::string(GetParam()) + "\n");
  ASSERT_TRUE(eventually([&] { return startedJobs() == 1 && claimsStarted() == 1; }));

  listener->stopAccepting();
  ASSERT_TRUE(eventually([&] { return cut.load() > 0; }));
  releaseClaims();
  bool closed = false;
  EXPECT_EQ(answering.readUntilClosed(&closed), "answered\n");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(eventually([&] { return claimsFinished.load() == 1; }));
  EXPECT_TRUE(sentClaimed);
  EXPECT_EQ(cut.load(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Connections, StreamListenerAnswerAtTheBoundTest, ::testing::Values("claim", "final"),
                         [](const auto& info) {
                           return std::string(info.param) == "final" ? "WaitingForItsReply" : "Reading";
                         });

// stopAccepting returns once nobody can connect, leaving the drain to the loop: the owner of a
// Unix socket may remove its file and let the next listener bind the path meanwhile.
TEST_F(StreamListenerDrainTest, StopAcceptingReturnsWhileTheDrainGoesOn) {
  start(StreamListener::kDrainBound);
  auto busy = SocketClient::tcp(listener->localPort());
  busy.write("job\n");
  ASSERT_TRUE(eventually([&] { return startedJobs() == 1; }));

  listener->stopAccepting();
  EXPECT_FALSE(SocketClient::tcp(listener->localPort()).connected());
  EXPECT_EQ(listener->activeConnections(), 1);
  release();
  bool closed = false;
  EXPECT_EQ(busy.readUntilClosed(&closed), "done\n");
  EXPECT_TRUE(closed);
}

// The lines of `count` bytes and more, numbered, each some 1 KB, followed by an unfinished one.
std::string numberedLines(std::size_t count) {
  std::string lines;
  for (int i = 0; lines.size() < count; ++i) lines += "line-" + std::to_string(i) + std::string(1000, '.') + "\n";
  return lines + "unfinished";
}

// The whole lines of `bytes`, without their line feeds, each after `prefix`.
std::vector<std::string> wholeLines(std::string_view bytes, const std::string& prefix = {}) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = bytes.find('\n', at)) != std::string_view::npos; at = end + 1)
    lines.push_back(prefix + std::string(bytes.substr(at, end - at)));
  return lines;
}

// A socket connection owed nothing when the stop begins, while its peer sends more than the socket
// holds: it stops taking input at once, every whole line that got in is answered once (refused, as
// the transport refuses what it reads while stopping), the unfinished one behind them is not, and
// the peer's send fails part way rather than being taken and dropped unread.
TEST_F(StreamListenerDrainTest, AConnectionOwedNothingAsTheStopBeginsAnswersEveryWholeLineThatGotInOnce) {
  const std::string path = (folder / "drain.sock").string();
  start(StreamListener::kDrainBound, path);
  auto sender = SocketClient::unix(path);
  sender.write("hi\n");
  ASSERT_EQ(sender.readLines(1), std::vector<std::string>{"echo:hi"});

  // Sent while the loop is held: the sender blocks part way, and the stop finds its connection
  // owed nothing but with input waiting.
  const std::string lines = numberedLines(2 * kLongReply);
  auto pauser = SocketClient::unix(path);
  pauser.write("pause\n");
  ASSERT_TRUE(loopHeld());
  int sendError = 0;
  std::size_t taken = 0;
  std::thread writer([&] { taken = sender.writeUntilRefused(lines, &sendError); });
  std::thread stopper([&] { listener->stopAccepting(); });
  ASSERT_TRUE(eventually([&] { return listener->draining(); }));
  resumeLoop();
  writer.join();
  stopper.join();

  EXPECT_EQ(sendError, EPIPE);
  ASSERT_LT(taken, lines.size());
  bool closed = false;
  auto answers = wholeLines(sender.readUntilClosed(&closed));
  EXPECT_TRUE(closed);
  auto expected = wholeLines(std::string_view(lines).substr(0, taken), "refused:");
  EXPECT_EQ(answers.size(), expected.size()) << taken << " bytes taken";
  EXPECT_TRUE(answers == expected) << "the answers differ from the whole lines taken";
}

// A peer that connected while the listener was at its cap waits in the socket's backlog, its lines
// sent already; the stop takes it in and answers them rather than closing the socket on them.
TEST_F(StreamListenerDrainTest, APeerWaitingInTheBacklogAsTheStopBeginsHasItsLinesAnswered) {
  const std::string path = (folder / "backlog.sock").string();
  start(StreamListener::kDrainBound, path, /*maxConnections=*/1);
  auto busy = SocketClient::unix(path);
  busy.write("job\n");
  ASSERT_TRUE(eventually([&] { return startedJobs() == 1; }));
  auto waiting = SocketClient::unix(path);
  waiting.write("one\ntwo\n");
  listener->stopAccepting();
  bool closed = false;
  EXPECT_EQ(wholeLines(waiting.readUntilClosed(&closed)), (std::vector<std::string>{"refused:one", "refused:two"}));
  EXPECT_TRUE(closed);
  EXPECT_EQ(linesHandled.load(), 3);
  release();
  EXPECT_EQ(busy.readLines(1), std::vector<std::string>{"done"});
}

// A draining connection is read while its requests run, each line refused; once they are answered
// it stops taking input before it closes, so that a peer that goes on sending has every line that
// got in answered, and its send fails at once, even while the last reply is still on its way.
TEST_F(StreamListenerDrainTest, AConnectionClosingAfterItsLastAnswerTakesNoLineItDoesNotAnswer) {
  const std::string path = (folder / "closing.sock").string();
  start(StreamListener::kDrainBound, path);
  auto client = SocketClient::unix(path);
  client.write("long\njob\n");
  ASSERT_TRUE(eventually([&] { return startedJobs() == 1; }));
  listener->stopAccepting();

  // Lines one send each, the job let go meanwhile: the connection ends while they come, with
  // most of the long reply not yet taken. What it took of them, the last perhaps in part.
  std::string taken;
  int sendError = 0;
  std::thread writer([&] {
    for (int i = 0; i < 200'000 && sendError == 0; ++i) {
      std::string line = "late-" + std::to_string(i) + "\n";
      taken += line.substr(0, client.writeUntilRefused(line, &sendError));
    }
  });
  release();
  writer.join();

  EXPECT_EQ(sendError, EPIPE);
  bool closed = false;
  std::string replies = client.readUntilClosed(&closed);
  EXPECT_TRUE(closed);
  ASSERT_TRUE(replies.starts_with(std::string(kLongReply - 1, 'L') + "\n")) << replies.substr(0, 100);
  auto answers = wholeLines(std::string_view(replies).substr(kLongReply));
  std::erase(answers, "done");
  EXPECT_EQ(answers.size(), wholeLines(taken).size());
  EXPECT_TRUE(answers == wholeLines(taken, "refused:")) << "the answers differ from the whole lines taken";
}

// Replies queued for a peer that has not read them yet are not dropped when the connection's input
// ends, whether its peer shuts its side or the connection gives way at the cap and stops taking
// input: the connection closes once they are out.
TEST_F(StreamListenerDrainTest, RepliesQueuedWhenTheInputEndsAreDeliveredBeforeTheEnd) {
  const std::string path = (folder / "end.sock").string();
  start(StreamListener::kDrainBound, path, 2);
  struct Case {
    const char* name;
    // Sends `lines` and ends the input its way.
    std::function<void(SocketClient& client, const std::string& lines)> sendAndEnd;
  };
  const Case cases[] = {
      {"its peer shuts its side",
       [&](SocketClient& client, const std::string& lines) {
         int before = linesHandled;
         client.write(lines);
         // Both answered, most of the first still queued: the client has read nothing yet.
         ASSERT_TRUE(eventually([&] { return linesHandled == before + 2; }));
         client.shutdownWrite();
       }},
      {"it gives way at the cap",
       [&](SocketClient& client, const std::string& lines) {
         // While the loop is held, the lines wait and a newcomer comes to a full listener: the
         // connection, idle longest, gives way, then reads and answers them.
         auto pauser = SocketClient::unix(path);
         pauser.write("pause\n");
         ASSERT_TRUE(loopHeld());
         auto newcomer = SocketClient::unix(path);
         client.write(lines);
         resumeLoop();
         newcomer.write("new\n");
         ASSERT_EQ(newcomer.readLines(1), std::vector<std::string>{"echo:new"});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = SocketClient::unix(path);
    client.write("hi\n");
    ASSERT_EQ(client.readLines(1), std::vector<std::string>{"echo:hi"});
    ASSERT_NO_FATAL_FAILURE(c.sendAndEnd(client, "long\nx\n"));
    bool closed = false;
    std::string replies = client.readUntilClosed(&closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(replies.size(), kLongReply + std::string("echo:x\n").size());
    EXPECT_TRUE(replies.ends_with("L\necho:x\n"));
    ASSERT_TRUE(eventually([&] { return listener->activeConnections() == 0; }));
  }
}

// The drain's bound limits how long work runs, not how long a peer may take to read what it is
// owed: the request still running is cut, but the replies queued already stay, a peer that reads
// only after the bound gets them, then the refusal of each whole line it had sent that the
// connection had not read yet (left unread while its replies were backed up), then the end.
TEST_F(StreamListenerDrainTest, RepliesOwedAtTheBoundReachAPeerThatReadsOnlyAfterIt) {
  const std::string path = (folder / "late.sock").string();
  start(std::chrono::milliseconds(100), path);
  auto client = SocketClient::unix(path);
  // Two long replies back the connection up past its bound: the lines behind them stay unread.
  client.write("job\n");
  ASSERT_TRUE(eventually([&] { return startedJobs() == 1; }));
  client.write("long\nlong\n");
  ASSERT_TRUE(eventually([&] { return linesHandled == 3; }));
  client.write("a\nb\nunfinished");
  listener->stopAccepting();
  ASSERT_TRUE(eventually([&] { return cut.load() == 1; }));

  bool closed = false;
  std::string replies = client.readUntilClosed(&closed);
  EXPECT_TRUE(closed);
  const std::string longReply = std::string(kLongReply - 1, 'L') + "\n";
  EXPECT_EQ(replies.size(), 2 * longReply.size() + std::string("refused:a\nrefused:b\n").size());
  EXPECT_TRUE(replies == longReply + longReply + "refused:a\nrefused:b\n") << "the replies owed were not all delivered";
  EXPECT_FALSE(client.write("c\n")) << "the connection still takes input";
  listener->stop();
  EXPECT_EQ(listener->activeConnections(), 0);
}

// A draining connection with thousands of lines to refuse, waiting in its input for their turn
// when the stop comes or sent after it began, refuses them as its peer takes the refusals, never
// one while more than its bound waits for the peer, rather than all it has read at once whatever
// the peer reads. Each is still refused once, in order, before the end.
TEST_F(StreamListenerDrainTest, LinesToRefuseAreRefusedAsThePeerTakesTheRefusals) {
  struct Case {
    const char* name;
    bool sentAfterTheStop;  // or waiting for their turn behind the job when it comes
  };
  // Their refusals are some twenty times the bound, and more than the socket's buffers take.
  std::string lines;
  std::vector<std::string> refusals;
  for (int i = 0; i < 20'000; ++i) {
    lines += "job " + std::to_string(i) + "\n";
    refusals.push_back("refused:job " + std::to_string(i));
  }
  maxRequestsInFlight = 1;
  maxUnsentBytes = 16 * 1024;
  watchedLines = "job ";
  int round = 0;
  for (const Case& c : {Case{"waiting for their turn", false}, Case{"sent after the stop began", true}}) {
    SCOPED_TRACE(c.name);
    mostHeldAtARefusal = 0;
    const std::string path = (folder / ("refusing-" + std::to_string(round++) + ".sock")).string();
    start(StreamListener::kDrainBound, path);
    // Another connection kept open by its own job, to learn when the loop has gone round.
    auto other = SocketClient::unix(path);
    auto client = SocketClient::unix(path);
    other.write("job\n");
    client.write("job\n");
    ASSERT_TRUE(eventually([&] { return startedJobs() == 2 * round; }));
    // The budget counts the jobs' own reckoning too.
    const std::size_t bound = budget->held() + maxUnsentBytes;
    std::thread writer;
    if (c.sentAfterTheStop) {
      listener->stopAccepting();
      writer = std::thread([&] { EXPECT_TRUE(client.write(lines)); });
    } else {
      ASSERT_TRUE(client.write(lines));
      ASSERT_TRUE(eventually([&] { return client.takenByPeer(); }));
      listener->stopAccepting();
    }
    // The client reads only once its connection is backed up and the loop has gone round since:
    // by then it has refused all it would without its peer taking anything.
    ASSERT_TRUE(eventually([&] { return budget->held() > bound; }));
    other.write("ping\n");
    ASSERT_EQ(other.readLines(1), std::vector<std::string>{"refused:ping"});
    auto answers = client.readLines(refusals.size());
    if (writer.joinable()) writer.join();
    EXPECT_EQ(answers.size(), refusals.size());
    EXPECT_TRUE(answers == refusals) << "the refusals differ from the lines";
    EXPECT_LE(mostHeldAtARefusal.load(), bound) << "a line was refused past the output bound";
    // The jobs are all that is left: answered, then the end.
    release();
    for (auto* peer : {&client, &other}) {
      bool closed = false;
      EXPECT_EQ(peer->readUntilClosed(&closed), "done\n");
      EXPECT_TRUE(closed);
    }
    ASSERT_TRUE(eventually([&] { return finished.load() == 2 * round; }));
    listener.reset();
    std::lock_guard lock(mutex);
    isReleased = false;
  }
}

// Past the drain's bound a connection is given up only when its peer takes nothing of what it is
// owed for the stall bound, counted from the last byte it took, or once delivery has gone on for
// its own bound however the peer reads: a stop ends whatever its peers do. A peer that trickles
// takes far less than the socket's buffers hold in the stall bound, so the listener writes it
// nothing more meanwhile: what it takes is seen in the socket.
TEST_F(StreamListenerDrainTest, APeerIsGivenUpOnlyOnceItTakesNothingForTheStallBoundOrAtTheDeliveryBound) {
  struct Case {
    const char* name;
    std::chrono::milliseconds stalledReader;
    std::chrono::milliseconds delivery;
    std::size_t readsEvery20ms;  // bytes the peer takes every 20 ms; 0: nothing
  };
  // Delivery's bound far beyond the wait: only the stall bound can end the first case.
  const auto never = 10 * kPatience;
  int round = 0;
  for (const Case& c : {Case{"takes nothing", std::chrono::milliseconds(200), never, 0},
                        Case{"trickles", std::chrono::milliseconds(500), std::chrono::milliseconds(2500), 256}}) {
    SCOPED_TRACE(c.name);
    stalledReaderBound = c.stalledReader;
    deliveryBound = c.delivery;
    const std::string path = (folder / ("stalled-" + std::to_string(round++) + ".sock")).string();
    start(std::chrono::milliseconds(0), path);
    std::optional<SocketClient> client(SocketClient::unix(path));
    client->write("long\n");
    ASSERT_TRUE(eventually([&] { return linesHandled == 1; }));
    linesHandled = 0;

    std::atomic<bool> stopped{false};
    const auto stopBegan = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration stopTook{};
    std::thread stopper([&] {
      listener->stop();
      stopTook = std::chrono::steady_clock::now() - stopBegan;
      stopped = true;
    });
    std::size_t read = 0;
    bool closed = false;
    if (c.readsEvery20ms == 0) {
      EXPECT_TRUE(eventually([&] { return stopped.load(); })) << "the stalled peer was kept";
    } else {
      while (!stopped && !closed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        read += client->readAtMost(c.readsEvery20ms, &closed).size();
      }
    }
    // Whatever the verdict, the stop ends once its peer is gone.
    client.reset();
    stopper.join();
    if (c.readsEvery20ms > 0) {
      EXPECT_GE(stopTook, c.delivery) << "the trickling peer was given up before delivery's bound, having taken "
                                      << read << " bytes";
    }
    EXPECT_LT(read, kLongReply) << "the whole reply was taken: nothing was given up";
    EXPECT_EQ(listener->activeConnections(), 0);
    listener.reset();
  }
}

}  // namespace
