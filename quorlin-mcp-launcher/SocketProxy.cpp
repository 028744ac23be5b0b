#include "SocketProxy.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "AppGroupContainer.h"
#include "LauncherTexts.h"
#include "MessageIDs.h"
#include "StandardStreams.h"

namespace quorlin::launcher {
namespace {

// A client that closed its input and an agent that never closes its side must not keep the
// launcher alive: from the first sign of the end, the process has the finishing time left.
// _exit runs no destructor that a relaying thread might still need.
void startFinishingTime() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  std::thread([] {
    std::this_thread::sleep_for(SocketProxy::kFinishingTime);
    ::_exit(0);
  }).detach();
}

// Whether the beginning of a line may begin a JSON object, the only message the launcher reads
// anything of: after blanks, and after a byte order mark, which the agent's reader skips at the
// start of a line. A beginning that ends before the object's brace (in the mark, or in the blanks)
// may still begin one: a client's line may be split anywhere between two sends.
bool mayBeginAnObject(std::string_view beginning) {
  std::string_view mark = MessageIDs::kByteOrderMark.substr(0, beginning.size());
  if (beginning.starts_with(mark)) beginning.remove_prefix(mark.size());
  std::size_t first = beginning.find_first_not_of(" \t\r\n");
  return first == std::string_view::npos || beginning[first] == '{';
}

std::string_view withoutCarriageReturn(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

SocketProxy::SocketProxy(std::string socketPath)
    : socketPath_(std::move(socketPath)),
      // A client that closed its end of our output loses these bytes; relaying goes on.
      output_([](std::string_view bytes) { (void)writeAll(STDOUT_FILENO, bytes); }) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
  }
}

void SocketProxy::run() {
  // The client may close its input while a send is stuck on an agent that reads nothing; the
  // relay loop would not see that end until then.
  std::thread([] {
    waitForInputHangUp();
    startFinishingTime();
  }).detach();
  enlargeStandardPipes(static_cast<int>(kInputChunkCapacity));
  startConnecting();
  std::vector<char> buffer(kInputChunkCapacity);
  for (;;) {
    if (!current().first) {
      holdUntilConnected();
      continue;
    }
    if (!hold_.empty()) {
      std::string held = hold_.take();
      send(held);
      continue;
    }
    if (inputEndSeen_) finish();
    std::size_t count = readStandardInput(buffer);
    if (count == 0) finish();
    send(std::string_view(buffer.data(), count));
  }
}

void SocketProxy::finish() {
  // Input that reports no hang-up (a file) ends here; it gets the same finishing time.
  startFinishingTime();
  std::shared_ptr<UnixConnection> connection;
  {
    std::lock_guard hold(lock_);
    inputEnded_ = true;
    // No connection open owes a reply: one being made would owe none.
    if (openConnections_ == 0) ::_exit(0);
    connection = conn_;
  }
  // The agent sees the end of the requests, answers what it has and closes; the receiving sides
  // relay those replies, and the last connection's end ends the process.
  if (connection) connection->closeSending();
  for (;;) ::pause();
}

std::pair<std::shared_ptr<UnixConnection>, std::int64_t> SocketProxy::current() {
  std::lock_guard hold(lock_);
  return {conn_, generation_};
}

void SocketProxy::holdUntilConnected() {
  for (;;) {
    bool room = !inputEndSeen_ && hold_.size() < kHoldCapacity;
    if (current().first) {
      // What the client sent while the connection was being made goes along, in order, less the
      // calls it gave up on meanwhile.
      if (room) holdReadyInput(kHoldCapacity - hold_.size());
      return;
    }
    // The client is done: with nothing to send, nothing can be owed by a connection yet to come.
    if (inputEndSeen_ && hold_.empty()) finish();
    if (!waitForWakeOrInput(wakeRead_, room))
      holdReadyInput(std::min(kInputChunkCapacity, kHoldCapacity - hold_.size()));
  }
}

void SocketProxy::holdReadyInput(std::size_t most) {
  std::string piece;
  inputEndSeen_ = !appendReadyStandardInput(piece, most);
  hold(piece);
}

void SocketProxy::hold(std::string_view bytes) {
  if (!unfinished_.empty()) {
    hold_.append(unfinished_.resumedWith(bytes));
    return;
  }
  hold_.append(bytes);
}

void SocketProxy::send(std::string_view bytes) {
  auto [connection, generation] = current();
  if (!connection) {
    hold(bytes);
    return;
  }
  // Whichever side noticed the end of the last connection, the line it took unfinished was
  // dropped by its agent, and starts again here. (A failed send always puts the rest in the hold,
  // which starts with it.)
  std::string resumed;
  if (generation != sentOn_) {
    if (!unfinished_.empty()) {
      resumed = unfinished_.resumedWith(bytes);
      bytes = resumed;
    }
    sentOn_ = generation;
  }
  owed_.sending(generation, linesEndingIn(bytes));
  std::size_t taken = connection->send(bytes);
  unfinished_.taken(bytes.substr(0, taken));
  output_.writeLines(owed_.sent(generation, taken));
  if (taken == bytes.size()) return;
  // The agent stopped taking input, or went: the next connection gets the rest.
  handleDrop(generation);
  hold(bytes.substr(taken));
}

std::vector<OwedAnswers::Sending> SocketProxy::linesEndingIn(std::string_view bytes) {
  std::vector<OwedAnswers::Sending> lines;
  auto read = [&](std::string_view line, std::size_t end) {
    if (auto sending = OwedAnswers::sendingOf(withoutCarriageReturn(line), end)) lines.push_back(std::move(*sending));
  };
  std::size_t begin = 0;
  for (const char* feed;
       (feed = static_cast<const char*>(std::memchr(bytes.data() + begin, '\n', bytes.size() - begin)));) {
    std::size_t end = static_cast<std::size_t>(feed - bytes.data()) + 1;
    std::string_view line = bytes.substr(begin, end - 1 - begin);
    if (begin == 0 && !unfinished_.empty()) {
      // Its beginning went with what was sent before; only a message is read.
      auto beginning = unfinished_.beginning();
      if (beginning && mayBeginAnObject(*beginning))
        unfinished_.readWhole(line, [&](std::string_view whole) { read(whole, end); });
    } else {
      read(line, end);
    }
    begin = end;
  }
  return lines;
}

void SocketProxy::startConnecting() { std::thread(&SocketProxy::connect, this).detach(); }

void SocketProxy::connect() {
  std::shared_ptr<UnixConnection> connection;
  int refused = 0;
  for (;;) {
    std::chrono::milliseconds pause;
    {
      std::lock_guard hold(lock_);
      // A connection made after the end of input would have nothing to send and owe nothing.
      if (inputEnded_) return;
      pause = backoff_.nextPause();
    }
    std::this_thread::sleep_for(pause);
    // A missing file is an agent that has quit; the drop line has said so already.
    if (!fileExists(socketPath_)) continue;
    if ((connection = UnixConnection::open(socketPath_))) break;
    // One line for the state, not one per attempt.
    if (++refused == kAttemptsBeforeNotAnswering) writeStandardErrorLine(texts::notAnswering(socketPath_));
  }
  std::int64_t generation;
  {
    std::lock_guard hold(lock_);
    if (inputEnded_) return;
    generation = ++generation_;
    conn_ = connection;
    ++openConnections_;
  }
  writeStandardErrorLine(texts::connected(generation));
  std::thread(&SocketProxy::receiveNext, this, std::move(connection), generation).detach();
  const char wake = 1;
  (void)!::write(wakeWrite_, &wake, 1);
}

void SocketProxy::handleDrop(std::int64_t generation) {
  {
    std::lock_guard hold(lock_);
    // An absent connection means the other side of the relay noticed this drop first and is
    // reconnecting; a second reconnect would leave two connections taking input.
    if (generation != generation_ || !conn_) return;
    conn_ = nullptr;
    // After the end of input nothing more is to be sent: the connections still open end the
    // process as they close.
    if (inputEnded_) return;
  }
  writeStandardErrorLine(texts::connectionDropped(generation));
  startConnecting();
}

void SocketProxy::receiveNext(std::shared_ptr<UnixConnection> connection, std::int64_t generation) {
  std::vector<char> buffer(kReadCapacity);
  LineOutput::Pending pending;
  bool served = false;
  auto seen = [&](std::string_view line) {
    if (auto answered = MessageIDs::answerOf(line)) owed_.answered(generation, *answered);
  };
  for (;;) {
    ssize_t count = connection->receive(buffer.data(), buffer.size());
    if (count <= 0) break;
    // An agent that sends something has taken this connection: the next reconnect goes at once.
    // One that only accepts and closes (at its connection cap) keeps the pauses growing.
    if (!served) {
      served = true;
      std::lock_guard hold(lock_);
      if (generation == generation_) backoff_.reset();
    }
    output_.relay(pending, std::string_view(buffer.data(), static_cast<std::size_t>(count)), seen);
  }
  if (output_.end(pending)) {
    // Standard output ends in the middle of that answer: the client's reader drops what it has of
    // it, and takes the end of the stream as its server gone, rather than wait for answers that
    // can no longer come out.
    writeStandardErrorLine(texts::answerCutOff);
    ::_exit(kExitAnswerCutOff);
  }
  // What it took and will never answer now: the client would wait for it for good.
  output_.writeLines(owed_.ended(generation));
  // Let go of this connection before a reconnect that may block for long.
  connection.reset();
  {
    std::lock_guard hold(lock_);
    if (--openConnections_ == 0 && inputEnded_) ::_exit(0);
  }
  handleDrop(generation);
}

}  // namespace quorlin::launcher
