#include "QuorlinAgent/net/ConnectionMoves.h"

#include <algorithm>

namespace quorlin::net {

ConnectionMoves::ConnectionMoves(Rules rules) : rules_(rules) {
  rules_.refusalWindow = std::min(rules_.refusalWindow, rules_.maxUnsentBytes);
}

void ConnectionMoves::accepted(StreamConnection& connection, ConnectionID id, ListenerClock::time_point now) {
  connection.id = id;
  connection.acceptedAt = connection.lastActivity = now;
}

bool ConnectionMoves::read(StreamConnection& connection, std::size_t count, ListenerClock::time_point now) {
  if (connection.state != ConnectionState::reading) return false;
  connection.lastActivity = now;
  connection.inputHeld += count;
  if (connection.bodySince) connection.bodyBytes += count;
  return true;
}

bool ConnectionMoves::looked(StreamConnection& connection, ReadOutcome outcome, ListenerClock::time_point now) {
  if (outcome != ReadOutcome::keepReading && connection.sendingHead) {
    connection.sendingHead = false;
    if (outcome == ReadOutcome::readBody) connection.bodySince = now;
  }
  // A final send from inside the protocol may already have moved the connection on.
  if (connection.state == ConnectionState::closing || connection.state == ConnectionState::lingering ||
      outcome == ReadOutcome::stopReading) {
    connection.input.clear();
    connection.input.shrink_to_fit();
  }
  connection.inputHeld = connection.inputBytes();
  if (outcome != ReadOutcome::stopReading || connection.state != ConnectionState::reading) return false;
  connection.state = ConnectionState::paused;
  return true;
}

bool ConnectionMoves::wantsInput(const StreamConnection& connection, bool heldRoom) const {
  switch (connection.state) {
    // A connection past the listener's ledger (`heldRoom`) is not read: its peer waits, what it
    // sends staying in its socket, rather than the agent holding whatever every peer pipelines.
    // One with its full share of requests in flight is read on until its input holds
    // maxWaitingInputBytes of lines waiting for their turn, so that a cancel behind them is seen
    // before the call it names starts. So is one with more replies waiting for its peer than
    // their bound: they count as what it holds rather than stopping its input, so that a peer
    // that writes a burst before it reads finishes its write (its requests wait for it meanwhile),
    // and past that its peer waits, rather than the agent holding whatever it leaves unread. A
    // draining one dispatches nothing, so its share does not hold it back. One being ended reads
    // no more while the lines it read wait for room for their refusals. A peer that has gone is
    // read as any other, its share being one request: what it sent runs as it is read, and once
    // its socket is read to its end its descriptor goes.
    case ConnectionState::reading:
      if (connection.inputEnded || connection.requests.resumePending() || !heldRoom) return false;
      if (!outputRoom(connection))
        return !connection.refusalsWait && connection.inputHeld < rules_.maxWaitingInputBytes;
      return shareRoom(connection) || connection.inputHeld < rules_.maxWaitingInputBytes;
    case ConnectionState::lingering:
      return true;
    case ConnectionState::closing:
      return !connection.inputEnded;
    case ConnectionState::paused:
      return false;
  }
  return false;
}

std::optional<std::uint32_t> ConnectionMoves::watches(const StreamConnection& connection, bool read) const {
  if (connection.peerGone) {
    if (!read || !connection.fd || connection.inputEnded) return std::nullopt;
    return EPOLLIN;
  }
  std::uint32_t events = read ? std::uint32_t(EPOLLIN) : 0u;
  if (connection.writing()) events |= EPOLLOUT;
  // A peer that leaves before its reply comes is noticed, so that what it asked for and no longer
  // waits for is not run.
  if (rules_.peerLeavingCancels && connection.state == ConnectionState::paused && !connection.peerLeft &&
      connection.inFlight() > 0)
    events |= EPOLLRDHUP;
  return events;
}

bool ConnectionMoves::backedUp(const StreamConnection& connection) const {
  return connection.output.unsentBytes() > rules_.maxUnsentBytes;
}

bool ConnectionMoves::waitsForItsPeer(const StreamConnection& connection) const {
  if (connection.peerGone || connection.state != ConnectionState::reading) return false;
  if (!outputRoom(connection)) return true;
  return connection.output.unsentBytes() > 0 && connection.inFlight() > 0 && connection.requests.running() == 0;
}

bool ConnectionMoves::refusalsBackedUp(const StreamConnection& connection) const {
  return connection.output.unsentBytes() > rules_.refusalWindow;
}

bool ConnectionMoves::outputRoom(const StreamConnection& connection) const {
  return connection.refusalsWait ? !refusalsBackedUp(connection) : !backedUp(connection);
}

// The peer took enough of its replies: the requests that wait in its input are handed out again.
// A connection being ended refuses what waits, whatever its share, once its refusals are within
// their window.
bool ConnectionMoves::resumeOwed(StreamConnection& connection) const {
  bool room = outputRoom(connection) && shareRoom(connection) && connection.state == ConnectionState::reading;
  return connection.requests.resumeOwed(room);
}

// A peer that has gone has one line dispatched at a time, the rest left in its input (and its
// socket) until it runs: dispatched, each would hold its copy of the line however many peers left.
std::size_t ConnectionMoves::share(const StreamConnection& connection) const {
  return connection.peerGone ? kGonePeerShare : rules_.maxRequestsInFlight;
}

bool ConnectionMoves::shareRoom(const StreamConnection& connection) const {
  return (connection.draining && !connection.peerGone) || connection.inFlight() < share(connection);
}

bool ConnectionMoves::takesRequest(const StreamConnection& connection) const {
  return connection.inFlight() < share(connection) && !backedUp(connection);
}

bool ConnectionMoves::answersBeforeGivingWay(const StreamConnection& connection) const {
  return rules_.answersWhileDraining && connection.state == ConnectionState::reading;
}

// A peer that shut its side after its requests still reads their replies: those still to come and
// those queued already, which a close would drop unsent. One that has gone reads nothing, but the
// lines it sent still run: its connection stays while any of them is owed.
bool ConnectionMoves::streamEnds(StreamConnection& connection, bool gone) {
  if (gone) peerGone(connection);
  bool owed =
      connection.state == ConnectionState::closing ||
      (connection.state == ConnectionState::reading && (connection.requestsOutstanding() || connection.writing()));
  if (owed) connection.inputEnded = true;
  return owed;
}

// What a peer sent before it went is what it asked for: a connection still reading keeps the lines
// waiting in its input and in its socket, and runs them as it would for a peer that only shut its
// side; only the answers have nobody to take them.
bool ConnectionMoves::peerGone(StreamConnection& connection) {
  if (connection.state != ConnectionState::reading) return false;
  connection.peerGone = true;
  return true;
}

bool ConnectionMoves::mayStart(const StreamConnection& connection) {
  return !connection.peerGone || connection.requests.letRun() < kGonePeerShare;
}

// The place it held is for peers that are there: a burst of peers that each send their lines and
// go must not keep a new one out until all they sent has run.
bool ConnectionMoves::stopsCounting(const StreamConnection& connection, bool descriptorRoom) {
  return connection.counted && connection.peerGone && (connection.inputEnded || descriptorRoom);
}

// A request not started yet whose peer has gone, that changes nothing: its answer is all it makes,
// and nobody would take it. Built, it would hold memory and the budget only to be dropped.
bool ConnectionMoves::unwanted(const StreamConnection* connection, const DispatchedRequest& request) {
  if (request.effect != RequestEffect::changesNothing) return false;
  if (!connection) return true;
  return connection->peerGone && connection->requests.state(request.key) != RequestBook::State::running;
}

ConnectionMoves::AtStop ConnectionMoves::atStop(const StreamConnection& connection) const {
  // Closing and lingering connections have their final reply under way or out already.
  bool owed = connection.requestsOutstanding() || connection.writing();
  if (connection.draining) return AtStop::lookAgain;
  if (connection.state == ConnectionState::paused && !owed) return AtStop::close;
  if (connection.state != ConnectionState::reading || connection.inputEnded) return AtStop::unchanged;
  // One owed nothing ends now, once what its peer had sent is answered.
  if (!owed) return rules_.answersWhileDraining ? AtStop::closeUnlessLinesWait : AtStop::close;
  return AtStop::ending;
}

// Requests that waited in its input for their turn are the protocol's to answer now.
bool ConnectionMoves::beginEnding(StreamConnection& connection) {
  connection.draining = true;
  return connection.requests.resumeOwed(true);
}

bool ConnectionMoves::roomForRefusal(StreamConnection& connection) const {
  if (!refusalsBackedUp(connection)) return true;
  connection.refusalsWait = true;
  connection.requests.refuse();
  return false;
}

bool ConnectionMoves::endsOnceAnswered(const StreamConnection& connection) {
  return connection.state == ConnectionState::reading && (connection.inputEnded || connection.draining) &&
         !connection.requestsOutstanding();
}

// What the peer sent meanwhile is read and answered first; from then on it can send nothing.
ConnectionMoves::Answered ConnectionMoves::answered(const StreamConnection& connection) const {
  if (!endsOnceAnswered(connection)) return Answered::no;
  return connection.draining && rules_.answersWhileDraining ? Answered::closingUnlessLinesWait : Answered::closing;
}

bool ConnectionMoves::peerLeaves(StreamConnection& connection) const {
  if (!rules_.peerLeavingCancels || connection.state != ConnectionState::paused || connection.peerLeft) return false;
  connection.peerLeft = true;
  return true;
}

// Lines it left in its input are the protocol's to refuse, whatever its backup.
bool ConnectionMoves::delivers(StreamConnection& connection) {
  connection.draining = connection.delivering = true;
  return connection.requests.resumeOwed(true);
}

// A connection past the stop's bound keeps what it owes its peer: one still reading stops taking
// input (its peer's sends fail from now on) and has what its peer sent read and refused before it
// ends, as its output leaves room; one whose request's work took its answer before the bound waits
// for that answer; a reply it queued is its final one where the protocol answers nothing more; one
// owed nothing and sent nothing is closed.
ConnectionMoves::AtBound ConnectionMoves::atBound(const StreamConnection& connection) const {
  switch (connection.state) {
    case ConnectionState::lingering:
    case ConnectionState::closing:
      return AtBound::unchanged;
    case ConnectionState::paused:
    case ConnectionState::reading:
      break;
  }
  if (connection.state == ConnectionState::reading && rules_.answersWhileDraining) return AtBound::refuseWhatWaits;
  // An answer its work took before the bound is on its way: the connection waits for it.
  if (connection.inFlight() > 0) return AtBound::unchanged;
  return connection.writing() ? AtBound::finalReply : AtBound::close;
}

// Any byte the peer takes counts as taking: the stall bound counts from the first look that finds
// more taken than the one before.
void ConnectionMoves::peerTook(StreamConnection& connection, std::optional<std::uint64_t> taken,
                               ListenerClock::time_point now) {
  connection.takenLookedAt = now;
  if (!taken) return;
  if (connection.takenBytes && *taken > *connection.takenBytes) connection.untakenSince = now;
  if (!connection.takenBytes || *taken > *connection.takenBytes) connection.takenBytes = taken;
}

void ConnectionMoves::finalReply(StreamConnection& connection, ListenerClock::time_point now) {
  connection.state = ConnectionState::closing;
  connection.lastActivity = now;
}

bool ConnectionMoves::retire(StreamConnection& connection, ListenerClock::time_point now) {
  if (connection.state == ConnectionState::lingering) return false;
  connection.state = ConnectionState::lingering;
  connection.lingerSince = now;
  return true;
}

// A draining connection of a protocol that answers while draining closes both ways (see
// StreamListener::Options::answersWhileDraining); any other lingers to drain its input.
bool ConnectionMoves::shutsBothWays(const StreamConnection& connection) const {
  return connection.draining && rules_.answersWhileDraining;
}

}  // namespace quorlin::net
