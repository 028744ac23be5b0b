/*
 * Drives a StreamListener over real TCP and Unix sockets through SocketClient. The fixture's
 * received() is the listener's read handler: it takes whole lines out of the listener's buffer,
 * replies through listener->send, and returns a ReadOutcome that tells the listener to go on
 * reading, stop reading or close. Connections that "hold" are recorded under a mutex, so test
 * threads can reply to them later. Each test starts the listener, then waits with eventually() for
 * the listener's asynchronous side to settle.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/StreamListener.h"
#include "platform/SocketClient.h"

using namespace quorlin::platform;
using namespace quorlin::testing;
using ReadOutcome = StreamListener::ReadOutcome;

namespace {

// 8 << 20 is 8,388,608 bytes, far more than socket buffers take at once, so a final reply of this
// size is still being written when the listener would otherwise close.
constexpr std::size_t kLongReply = 8 << 20;

// A line protocol to drive the listener: each line is echoed, except "bye" and "long bye"
// (final reply, then close), "hold" (stop reading; the test replies later) and "close" (close
// unanswered).
class StreamListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array; the
    // short /tmp prefix keeps socket paths within a Unix socket address.
    char pattern[] = "/tmp/quorlin-sl-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder = pattern;
  }
  void TearDown() override {
    // The listener is stopped before its folder goes, so no handler or socket is still using the
    // folder or the fixture.
    drop();
    std::filesystem::remove_all(folder);
  }

  // Stopped before it is released: the handler reaches the listener through this fixture.
  void drop() {
    if (listener) listener->stop();
    listener.reset();
  }

  StreamListener::Options options() {
    StreamListener::Options options;
    options.queueLabel = "test.loop";
    return options;
  }

  void make(StreamListener::Options options) {
    listener = std::make_unique<StreamListener>(
        options, [this](StreamListener::ConnectionID id, std::string& buffer, std::size_t fresh) {
          return received(id, buffer, fresh);
        });
  }

  void startTCP(StreamListener::Options options) {
    make(std::move(options));
    listener->startTCP(0);
  }

  ReadOutcome received(StreamListener::ConnectionID id, std::string& buffer, std::size_t fresh) {
    // Records the largest single read for the 64 KiB test.
    largestRead = std::max(largestRead.load(), fresh);
    std::size_t end;
    // Only complete lines are taken; a trailing partial line stays in the buffer for the next
    // call. With "a\nb", "a" is echoed and "b" waits until "\n" arrives.
    while ((end = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      if (line == "close") return ReadOutcome::close;
      if (line == "bye") {
        // The true argument marks the reply as final: the tests expect the connection to close
        // once it has gone out.
        listener->send(id, "bye!\n", true);
        return ReadOutcome::stopReading;
      }
      if (line == "long bye") {
        listener->send(id, std::string(kLongReply, 'L'), true);
        return ReadOutcome::stopReading;
      }
      if (line == "hold") {
        // The mutex is needed because the handler runs on the listener's thread while the test
        // reads held from its own.
        std::lock_guard lock(mutex);
        held.push_back(id);
        return ReadOutcome::stopReading;
      }
      // Lines before a returning command are all answered; lines after one stay unread in the
      // buffer.
      listener->send(id, "echo:" + line + "\n");
    }
    return ReadOutcome::keepReading;
  }

  StreamListener::ConnectionID heldConnection(std::size_t index) {
    std::lock_guard lock(mutex);
    // at() throws if the index is not there yet, so callers first wait for heldCount().
    return held.at(index);
  }
  std::size_t heldCount() {
    std::lock_guard lock(mutex);
    return held.size();
  }

  std::filesystem::path folder;
  std::unique_ptr<StreamListener> listener;
  // Atomic because the handler writes it on the listener's thread while the test thread reads it.
  std::atomic<std::size_t> largestRead{0};
  std::mutex mutex;
  std::vector<StreamListener::ConnectionID> held;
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

  // Half-closing only ends the client's sending; the listener sees end of input, closes with
  // nothing to send, and its count drops to zero asynchronously.
  client.shutdownWrite();
  bool closed = false;
  EXPECT_EQ(client.readUntilClosed(&closed), "");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(eventually([&] { return listener->activeConnections() == 0; }));
}

TEST_F(StreamListenerTest, ReadsAtMostSixtyFourKibibytesAtATime) {
  startTCP(options());
  auto client = SocketClient::tcp(listener->localPort());
  // A 1 MiB line reaches the handler in at least sixteen reads of at most 65,536 bytes, gathered
  // in the buffer until the newline arrives.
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
  // The cases cover a final reply with nothing after it, with 200,000 unread bytes after it, an 8
  // MiB reply with unread bytes after it, and one to a peer that has half-closed.
  for (const Case& c : {Case{"bye\n", false, "bye!\n"}, Case{"bye\n" + trailing, false, "bye!\n"},
                        Case{"long bye\n" + trailing, false, longReply}, Case{"long bye\n", true, longReply}}) {
    auto client = SocketClient::tcp(listener->localPort());
    client.write(c.request);
    if (c.halfClose) client.shutdownWrite();
    bool closed = false;
    std::string reply = client.readUntilClosed(&closed);
    // Sizes are compared first, and the contents only by a bool, so a failure does not print
    // megabytes of reply.
    EXPECT_EQ(reply.size(), c.reply.size()) << c.request.substr(0, 8) << c.halfClose;
    EXPECT_TRUE(reply == c.reply);
    EXPECT_TRUE(closed);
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
  // No newline arrives, so this connection stays in reading and the 100 ms idle timer closes it
  // with nothing sent.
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
  // The client never reads, so the 8 MiB reply cannot drain; seeing one connection first shows the
  // drop that follows comes from the idle time, not from the connection never being counted.
  ASSERT_TRUE(eventually([&] { return listener->activeConnections() == 1; }));
  EXPECT_TRUE(eventually([&] { return listener->activeConnections() == 0; }));
}

TEST_F(StreamListenerTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  auto settings = options();
  settings.maxConnections = 2;
  startTCP(settings);

  auto first = SocketClient::tcp(listener->localPort());
  auto second = SocketClient::tcp(listener->localPort());
  first.write("x\n");
  second.write("y\n");
  ASSERT_EQ(first.readLines(1), std::vector<std::string>{"echo:x"});
  ASSERT_EQ(second.readLines(1), std::vector<std::string>{"echo:y"});

  // The third connection is accepted at the socket level and then closed without an echo, so the
  // count stays at two.
  auto third = SocketClient::tcp(listener->localPort());
  third.write("z\n");
  bool closed = false;
  EXPECT_EQ(third.readUntilClosed(&closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(listener->activeConnections(), 2);

  first.write("close\n");
  ASSERT_TRUE(eventually([&] { return listener->activeConnections() == 1; }));
  auto fourth = SocketClient::tcp(listener->localPort());
  fourth.write("w\n");
  EXPECT_EQ(fourth.readLines(1), std::vector<std::string>{"echo:w"});
}

TEST_F(StreamListenerTest, UnixPeersOfAnotherUserAreRefused) {
  struct Case {
    uid_t required;
    bool served;
  };
  // The effective uid of this process is the one its Unix socket peers report; adding one gives a
  // uid that cannot match.
  for (Case c : {Case{::geteuid(), true}, Case{::geteuid() + 1, false}}) {
    auto settings = options();
    settings.requiredPeerUID = c.required;
    make(settings);
    auto path = folder / "peer.sock";
    // Binding a Unix socket fails on a path that already exists, so any file left from the earlier
    // case is removed.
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
  // With umask 0 the socket file would otherwise be created open to all, so 0600 can only come
  // from the listener setting the mode itself.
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

  // Stop ends both the connection still reading and the held one; afterwards send returns false
  // and the port no longer accepts.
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
  StreamListener::Options options;
  options.queueLabel = "test.loop";
  *slot = std::make_unique<StreamListener>(options, [slot = std::weak_ptr(slot)](auto, std::string&, std::size_t) {
    if (auto owner = slot.lock()) owner->reset();  // destroys the listener from inside its loop
    return ReadOutcome::keepReading;
  });
  (*slot)->startTCP(0);
  auto client = SocketClient::tcp((*slot)->localPort());
  client.write("anything");
  bool closed = false;
  EXPECT_EQ(client.readUntilClosed(&closed), "");
  EXPECT_TRUE(closed);
  // The listener was destroyed on its own loop thread, and the peer still saw its connection
  // closed.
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
    EXPECT_EQ(error.domain(), "POSIX");
    // rfind with position 0 is a starts-with test: the message must begin with the loopback
    // address and port that bind was given.
    EXPECT_EQ(error.message().rfind("bind 127.0.0.1:" + port + ": ", 0), 0u) << error.message();
  }

  // The first path's folder does not exist; the second is a 120-byte name, longer than the 108
  // bytes a Linux Unix socket address holds.
  for (auto path : {folder / "missing" / "x.sock", folder / std::string(120, 'p')}) {
    StreamListener unix(options(), [](auto, std::string&, std::size_t) { return ReadOutcome::close; });
    EXPECT_THROW(unix.startUnix(path), Error) << path;
  }
}

}  // namespace
