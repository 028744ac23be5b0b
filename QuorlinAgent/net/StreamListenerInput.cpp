// What a stream listener reads of its connections and hands their protocol: the bursts of a
// peer's input, a socket whose peer hung up, and the lines of a connection being ended handed
// over one at a time as its refusals leave room.

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QuorlinAgent/net/StreamListenerImpl.h"

namespace quorlin::net {
namespace {

constexpr std::size_t kReadSize = 65536;
// The most one connection is read in a turn of the loop before the others get theirs: more than
// the launcher hands over in one send (its chunk and what its input had ready behind it).
constexpr std::size_t kReadBurst = 4 * 1024 * 1024;

}  // namespace

// What the peer sent together is read in one burst, a read of kReadSize at most at a time
// handed to the protocol as it comes, up to kReadBurst in all (and, at the connection's share,
// no more than its bound of input waiting for its turn, nor past the listener's ledger); the
// requests the protocol dispatches meanwhile start only once the burst is over. So of lines that arrived at once (a
// request and, right behind it, its client's cancel of it) none starts before the protocol has
// seen them all. The end of the stream after bytes of the burst is left for the next turn, which
// the readable socket brings at once; but a peer that has gone can send nothing more, and the end
// of its socket is taken at once, which lets go of its descriptor.
//
// However the stream ends, what was read of it is the peer's: an orderly end is its shut, and a
// reset or another error (a Unix socket's peer that closed with replies unread makes the last read
// fail so, after every byte it sent) ends the stream of a peer that has gone. Either way every
// whole line read runs (streamEnded); only an error that comes before the end of what was sent
// could lose one, and the kernel reports it only once the socket is empty.
void StreamListener::Impl::readFrom(StreamConnection& first) {
  static thread_local std::unique_ptr<char[]> chunk(new char[kReadSize]);
  const ConnectionID id = first.id;
  StreamConnection* connection = &first;
  const bool gone = table.peerGone(id);
  std::size_t fresh = 0;
  burst = true;
  for (;;) {
    std::size_t readSize = std::min(kReadSize, table.readLimit(*connection));
    ssize_t count = ::recv(connection->fd.get(), chunk.get(), readSize, 0);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    // An error is read once: it is taken now, whatever the burst read before it.
    if (count == 0 && fresh > 0 && !gone) break;
    if (count <= 0) {
      streamEnded(id, count < 0);
      break;
    }
    if (!table.noteRead(*connection, static_cast<std::size_t>(count), ListenerClock::now())) break;
    connection->input.append(chunk.get(), static_cast<std::size_t>(count));
    fresh += static_cast<std::size_t>(count);
    bool linesWait = handle(*connection, static_cast<std::size_t>(count));
    if (fresh >= kReadBurst) break;
    // A short read is the end of what the peer sent together, unless its lines already wait for
    // their turn: a peer handing over more than the socket holds (a relay's held calls and their
    // cancels) refills it as it is read, so the burst reads on until the socket is found empty. A
    // peer that has gone is read on to its end, which its short read has come to.
    if (static_cast<std::size_t>(count) < readSize && !linesWait && !gone) break;
    // The protocol may have closed the connection, or want no more of its input for now.
    auto wantsInput = table.ready(id, false);
    if (!wantsInput || !*wantsInput || !(connection = table.find(id))) break;
  }
  burst = false;
  for (auto& request : std::exchange(heldBack, {})) submit(std::move(request));
}

// Its peer closed both ways (a Unix socket hangs up; not when it only shut its side): what its
// socket holds is all it will ever send. Its input ends there as a peer's shut ends it: every
// whole line it sent runs and only the replies are dropped. What waits in its socket is read as
// any peer's is, within its share and the listener's ledger (the kernel holds the rest
// meanwhile), and once the socket is read to its end its descriptor is closed. False for a
// connection that no longer reads, which ends as before.
bool StreamListener::Impl::hangUp(ConnectionID id) {
  StreamConnection* connection = table.find(id);
  std::vector<std::shared_ptr<DispatchedRequest>> parked;
  if (!connection || !table.hungUp(*connection, parked)) return false;
  for (auto& request : parked) finishUnrun(request);
  if (table.ready(id, false).value_or(false)) readFrom(*connection);
  return true;
}

// The peer's stream ended (`gone`: in an error, its peer gone): the connection stays while what it
// read is owed, and is closed otherwise.
void StreamListener::Impl::streamEnded(ConnectionID id, bool gone) {
  StreamConnection* connection = table.find(id);
  if (!connection) return;
  std::vector<std::shared_ptr<DispatchedRequest>> parked;
  bool stays = table.streamEnded(*connection, gone, parked);
  for (auto& request : parked) finishUnrun(request);
  if (!stays) table.close(id);
}

// Whether lines of the connection wait in its input for its turn, or for its peer to take the
// refusals of those before them. A connection being ended where the protocol refuses each line it
// reads hands it its input a line at a time, each while the refusals its peer has not taken are
// within their window: a peer that takes nothing must not have every line it sent turned into a
// refusal held for it at once (the 2 MiB of small calls that may wait at its share make several
// times that). The rest waits, unseen by the protocol, until the peer takes enough.
bool StreamListener::Impl::handle(StreamConnection& connection, std::size_t freshBytes) {
  // The protocol refuses what it reads from the moment the stop is asked for (draining()).
  const bool stopping = drainRequested.load();
  if (!table.refusesLineByLine(connection, stopping)) {
    takeBackUnhanded(connection, freshBytes);
    return handOver(connection, freshBytes, stopping).value_or(false);
  }
  std::string& unhanded = connection.unhanded;
  std::string& input = connection.input;
  table.pruneRefused(connection);
  if (connection.unhandedAt == unhanded.size()) {
    // What the protocol holds is handed to it again, a line at a time, before what was just read
    // (behind the refused lines kept until their refusals are out).
    unhanded.append(input);
    input.clear();
    connection.unhandedFresh = freshBytes;
  } else {
    unhanded.append(input, input.size() - freshBytes, freshBytes);
    input.resize(input.size() - freshBytes);
    connection.unhandedFresh += freshBytes;
  }
  bool linesWait = false;
  // What the protocol queues meanwhile goes out at the end, in one flush.
  struct Refusing {
    ConnectionTable& table;
    bool& linesWait;
    ~Refusing() { table.endRefusing(linesWait); }
  } refusing{table, linesWait};
  table.beginRefusing(connection.id);
  while (connection.unhandedAt < unhanded.size()) {
    // The protocol may have sent its final reply, or want no more of the input.
    if (!table.refusesLineByLine(connection, stopping)) break;
    if (!table.roomForRefusal(connection)) {
      linesWait = true;
      break;
    }
    std::size_t at = connection.unhandedAt;
    std::size_t end = unhanded.find('\n', at);
    std::size_t line = (end == std::string::npos ? unhanded.size() : end + 1) - at;
    std::size_t seen = unhanded.size() - at - connection.unhandedFresh;
    std::size_t fresh = line > seen ? line - seen : 0;
    input.append(unhanded, at, line);
    connection.unhandedAt += line;
    connection.unhandedFresh -= fresh;
    // Closed: the connection is gone.
    if (!handOver(connection, fresh, stopping)) return false;
    table.refused(connection);
  }
  // The refused lines are let go as their refusals reach the socket (endRefusing flushes them).
  return linesWait;
}

// A connection whose lines were handed over one at a time has one input again once they no longer
// are (its peer went while its refusals waited for room, or before they reached its socket): a
// refusal its peer never could take is no answer. The refused lines whose refusals were still
// queued go back ahead of the rest, and what waited unhanded between what the protocol left of its
// input and what was just read, so that every line its peer had no answer to runs, in the order
// it was sent. The protocol sees as fresh what it had not seen of them.
void StreamListener::Impl::takeBackUnhanded(StreamConnection& connection, std::size_t& freshBytes) {
  std::string& unhanded = connection.unhanded;
  if (unhanded.empty() && !connection.refusalsWait) return;
  table.pruneRefused(connection);
  if (connection.unhandedAt < unhanded.size()) {
    connection.input.insert(connection.input.size() - freshBytes, unhanded, connection.unhandedAt);
    freshBytes += connection.unhandedFresh;
  }
  if (connection.refusedAt < connection.unhandedAt)
    connection.input.insert(0, unhanded, connection.refusedAt, connection.unhandedAt - connection.refusedAt);
  std::string().swap(unhanded);
  table.refusalsTakenBack(connection);
}

// The protocol's look at the connection's input; nothing once it closed the connection, otherwise
// whether lines of it wait in its input for its turn. Throughout the look, draining() says
// `stopping`: a stop asked for meanwhile must not have the protocol refuse the rest of a buffer
// handed over whole (the lines waiting at the connection's share among it) all at once.
std::optional<bool> StreamListener::Impl::handOver(StreamConnection& connection, std::size_t freshBytes,
                                                   bool stopping) {
  ReadOutcome outcome = ReadOutcome::close;
  lookSeesStopping = stopping;
  try {
    outcome = handler(connection.id, connection.input, freshBytes);
  } catch (...) {
    // A protocol that cannot look at its input cannot answer it either.
  }
  lookSeesStopping.reset();
  if (outcome == ReadOutcome::close) {
    table.close(connection.id);
    return std::nullopt;
  }
  return table.apply(connection, outcome, ListenerClock::now());
}

}  // namespace quorlin::net
