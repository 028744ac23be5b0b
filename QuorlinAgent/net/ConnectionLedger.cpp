// The ledger of the connection table: what every connection holds, counted whatever its state,
// the bounds it is held to (what peers sent, descriptors), and the refused lines kept until their
// refusals are out.

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "QuorlinAgent/net/ConnectionTable.h"

namespace quorlin::net {

std::size_t ConnectionTable::readLimit(const StreamConnection& connection) const {
  loopOnly();
  std::lock_guard lock(mutex_);
  bool inTurn = !heldFull_ || connection.id == heldTurn_ || connection.ledgered.peerBoundBytes > 0;
  if (inTurn) return std::numeric_limits<std::size_t>::max();
  std::size_t held = connection.ledgered.boundBytes();
  if (!outOfTurnRoomLocked()) return kCallReadBytes;
  // Never nothing: a read of no bytes would look like the end of the stream.
  return held < kCallBytes ? kCallBytes - held : 1;
}

Holdings ConnectionTable::ledger() const {
  std::lock_guard lock(mutex_);
  return ledger_;
}

Holdings ConnectionTable::countHoldings() const {
  std::lock_guard lock(mutex_);
  Holdings counted;
  for (auto& [id, connection] : connections_) counted += connection->holdings(moves_.waitsForItsPeer(*connection));
  return counted;
}

bool ConnectionTable::wantsInputLocked(const StreamConnection& connection) const {
  return moves_.wantsInput(connection, heldRoomLocked(connection));
}

// Past the bound, the connections that hold more than a call's worth against it are read one at a
// time, in turn, as a queue: the one whose turn it is reads on until it holds nothing (it finishes
// the line it has begun, one longer than the bound among them, and hands it over, and what it held
// goes as its requests start), and the turn passes to the one that has waited longest. So every
// whole line is read and run, whatever its size up to the protocol's limit, and what is held stays
// within the bound and the line being read past it. The rest are read again once what is held
// falls well below the bound. What waits for its own peer to take its replies does not count here
// (Holdings::boundBytes), nor waits for a turn: its connection's own bounds hold it, and it must
// not hold up every other peer. A peer that is there and holds nothing is read too, and one that
// holds less than a call's worth (a new client's call) up to that (readLimit, outOfTurnRoomLocked):
// it must not wait behind what peers that left pipelined or the large lines of others, and once it
// holds more it waits its turn as they do. A peer that has gone waits for a turn to be read at
// all.
bool ConnectionTable::heldRoomLocked(const StreamConnection& connection) const {
  if (!heldFull_ || connection.id == heldTurn_) return true;
  if (connection.peerGone) return false;
  std::size_t held = connection.ledgered.boundBytes();
  return held == 0 || (held < kCallBytes && outOfTurnRoomLocked());
}

// Whether what is held, but for what the connection in its turn holds, leaves room for reads out
// of turn: within a call's worth for each place on top of the bound, so that peers that each leave
// right after such reads keep no more than that however many come (but for the first read of a
// peer that holds nothing, kCallReadBytes).
bool ConnectionTable::outOfTurnRoomLocked() const {
  std::size_t held = ledger_.boundBytes();
  if (auto turn = connections_.find(heldTurn_); turn != connections_.end())
    held -= std::min(held, turn->second->ledgered.boundBytes());
  return held < limits_.maxHeldInputBytes + limits_.maxConnections * kCallBytes;
}

// A connection the bound keeps from reading joins the queue of turns; with no turn taken, it
// takes it at once.
void ConnectionTable::awaitTurnLocked(StreamConnection& connection) {
  if (!heldFull_ || connection.turnAwaitedSince || heldRoomLocked(connection) || !moves_.wantsInput(connection, true))
    return;
  connection.turnAwaitedSince = ListenerClock::now();
  heldTurns_.push_back(connection.id);
  if (heldTurn_ == 0) passTurnLocked();
}

// The turn is over once the connection holds nothing against the bound; for a peer that has gone,
// once its socket is read to its end too, as nothing else would read it again.
bool ConnectionTable::turnOverLocked(const StreamConnection& connection) const {
  return connection.ledgered.boundBytes() == 0 && (!connection.peerGone || connection.inputEnded);
}

// The turn goes to the connection that has waited longest and still holds something against the
// bound (or, gone, has its socket to read); any other that waited reads as it would have.
void ConnectionTable::passTurnLocked() {
  heldTurn_ = 0;
  auto now = ListenerClock::now();
  while (heldFull_ && heldTurn_ == 0 && !heldTurns_.empty()) {
    auto found = connections_.find(heldTurns_.front());
    heldTurns_.pop_front();
    if (found == connections_.end()) continue;
    StreamConnection& next = *found->second;
    turnComesLocked(next, now);
    if (!turnOverLocked(next) || (next.peerGone && moves_.wantsInput(next, true))) heldTurn_ = next.id;
    updateInterestLocked(next);
  }
}

// The deadlines of its reading count on from where they stood when it began to wait.
void ConnectionTable::turnComesLocked(StreamConnection& connection, ListenerClock::time_point now) {
  if (!connection.turnAwaitedSince) return;
  auto waited = now - *std::exchange(connection.turnAwaitedSince, std::nullopt);
  connection.lastActivity += waited;
  if (connection.sendingHead) connection.acceptedAt += waited;
  if (connection.bodySince) *connection.bodySince += waited;
  if (connection.bodyDeadline) *connection.bodyDeadline += waited;
}

// What the connection holds is counted again: the one place the ledger changes but for a
// connection that leaves the table.
void ConnectionTable::recountLocked(StreamConnection& connection) {
  Holdings now = connection.holdings(moves_.waitsForItsPeer(connection));
  if (now == connection.ledgered) return;
  ledgerChangedLocked(std::exchange(connection.ledgered, now), now);
  if (heldFull_ && connection.id == heldTurn_ && turnOverLocked(connection)) passTurnLocked();
}

// Past the held bound, connections not to be read stop being watched as they are next looked at,
// and the turns begin with those that hold something, oldest first; once what is held falls back
// well below it, those that waited are read on (each otherwise looks again only when one of its
// own requests finishes, which a long call may put off for minutes).
// A descriptor let go lets the newest peers in, and lets a peer that has gone that kept counting
// for want of one stop counting.
void ConnectionTable::ledgerChangedLocked(const Holdings& before, const Holdings& after) {
  ledger_ -= before;
  ledger_ += after;
  if (after.descriptors < before.descriptors || after.departedDescriptors < before.departedDescriptors) {
    if (acceptFull_) {
      acceptFull_ = false;
      updateListenerLocked();
    }
    if (goneWaitForDescriptor_) {
      goneWaitForDescriptor_ = false;
      for (auto& [id, other] : connections_) goneStopsCountingLocked(*other);
    }
  }
  std::size_t held = ledger_.boundBytes();
  bool full = heldFull_ ? held >= limits_.maxHeldInputBytes / 4 * 3 : held >= limits_.maxHeldInputBytes;
  if (full == heldFull_) return;
  heldFull_ = full;
  if (full) {
    for (auto& [id, other] : connections_) awaitTurnLocked(*other);
    return;
  }
  heldTurn_ = 0;
  auto now = ListenerClock::now();
  for (ConnectionID id : std::exchange(heldTurns_, {}))
    if (auto found = connections_.find(id); found != connections_.end()) turnComesLocked(*found->second, now);
  for (auto& [id, other] : connections_) updateInterestLocked(*other);
}

// Refused lines whose refusal has reached the socket were answered, whatever the peer does next.
// The loop's thread, which alone touches `unhanded`.
void ConnectionTable::pruneRefusedLocked(StreamConnection& connection) {
  // Nothing kept and nothing handed over a line at a time: every read of every connection asks.
  if (connection.refused.empty() && connection.unhanded.empty()) return;
  auto& refused = connection.refused;
  while (!refused.empty() && refused.front().through <= connection.handedBytes) {
    connection.refusedAt = refused.front().end;
    refused.pop_front();
  }
  if (refused.empty()) connection.refusedAt = connection.unhandedAt;
  if (connection.refusedAt == connection.unhanded.size()) {
    std::string().swap(connection.unhanded);
    connection.refusedAt = connection.unhandedAt = connection.unhandedFresh = 0;
  } else if (connection.refusedAt > connection.unhanded.size() / 2) {
    // What was let go is cut off the front once it is most of what is kept.
    std::size_t cut = connection.refusedAt;
    connection.unhanded.erase(0, cut);
    for (auto& line : refused) line.end -= cut;
    connection.unhandedAt -= cut;
    connection.refusedAt = 0;
  }
  connection.inputHeld = connection.inputBytes();
  recountLocked(connection);
}

// A peer that has gone holds no place once its stream is over, nor while its socket still holds
// lines, as long as the connections that no longer count leave descriptors to the rest: past
// that, the newest keep counting until a departed descriptor is let go.
void ConnectionTable::goneStopsCountingLocked(StreamConnection& connection) {
  bool descriptorRoom = ledger_.departedDescriptors < departedDescriptors_;
  if (!ConnectionMoves::stopsCounting(connection, descriptorRoom)) {
    if (connection.counted && connection.peerGone) goneWaitForDescriptor_ = true;
    return;
  }
  countDownLocked(connection);
}

// Read to its end, a peer that has gone needs its descriptor no more: nothing more can come and
// nothing goes back, while what it sent runs on from its input. The loop's thread's, which alone
// reads and watches descriptors.
void ConnectionTable::releaseGoneDescriptorLocked(StreamConnection& connection) {
  if (!connection.peerGone || !connection.inputEnded || !connection.fd) return;
  if (connection.watched) loop_.remove(connection.fd.get());
  connection.watched = false;
  connection.fd.reset();
  recountLocked(connection);
}

void ConnectionTable::refused(StreamConnection& connection) {
  loopOnly();
  std::lock_guard lock(mutex_);
  connection.refused.push_back({connection.unhandedAt, connection.handedBytes + connection.output.unsentBytes()});
}

void ConnectionTable::pruneRefused(StreamConnection& connection) {
  loopOnly();
  std::lock_guard lock(mutex_);
  pruneRefusedLocked(connection);
  updateInterestLocked(connection);
}

}  // namespace quorlin::net
