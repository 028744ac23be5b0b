#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "QuorlinAgent/net/OutputQueue.h"
#include "QuorlinAgent/net/RequestBook.h"
#include "QuorlinAgent/platform/FileDescriptor.h"

namespace quorlin::net {

using ListenerClock = std::chrono::steady_clock;

// What the protocol wants after looking at a connection's input.
enum class ReadOutcome {
  keepReading,  // wait for more bytes
  readBody,     // the head is complete: keep reading the body, under its minimum rate
  stopReading,  // the connection reads no more; it stays open until a send closes it
  close,        // close now, answering nothing
};

enum class ConnectionState {
  reading,    // input goes to the protocol
  paused,     // the protocol has what it needs; waiting for its reply
  closing,    // the final reply is being written; input is drained unread
  lingering,  // final reply out, write side shut; input drained until the peer closes
};

// What a connection holds, or the connections of a listener together: what the listener's ledger
// counts against its limits (ConnectionLimits), whatever state each connection is in.
struct Holdings {
  std::size_t descriptors = 0;
  // Of them, those of connections that no longer count as places (ConnectionLimits::maxDepartedDescriptors).
  std::size_t departedDescriptors = 0;
  // Its input: the lines waiting there, an unfinished one, the lines waiting to be handed over one
  // at a time, and lines refused whose refusal has not reached the socket.
  std::size_t inputBytes = 0;
  // Its requests dispatched that have not started (DispatchedRequest::bytes).
  std::size_t unstartedBytes = 0;
  // Its output its peer has not taken.
  std::size_t unsentBytes = 0;
  // Of its input and requests not started, what waits for its own peer, which is there, to take its
  // replies before it can go on (ConnectionMoves::waitsForItsPeer).
  std::size_t peerBoundBytes = 0;

  // What it holds of what peers sent.
  std::size_t heldBytes() const { return inputBytes + unstartedBytes; }
  // What counts against ConnectionLimits::maxHeldInputBytes: what only the agent's own work lets go
  // of. What waits for a peer that is there is its connection's own bounds' (maxWaitingInputBytes,
  // its share), so that a peer that reads none of its replies holds up nobody else.
  std::size_t boundBytes() const { return heldBytes() - peerBoundBytes; }
  Holdings& operator+=(const Holdings& other) {
    descriptors += other.descriptors;
    departedDescriptors += other.departedDescriptors;
    inputBytes += other.inputBytes;
    unstartedBytes += other.unstartedBytes;
    unsentBytes += other.unsentBytes;
    peerBoundBytes += other.peerBoundBytes;
    return *this;
  }
  Holdings& operator-=(const Holdings& other) {
    descriptors -= other.descriptors;
    departedDescriptors -= other.departedDescriptors;
    inputBytes -= other.inputBytes;
    unstartedBytes -= other.unstartedBytes;
    unsentBytes -= other.unsentBytes;
    peerBoundBytes -= other.peerBoundBytes;
    return *this;
  }
  bool operator==(const Holdings&) const = default;
};

// One accepted connection of a StreamListener. `input` belongs to the loop's thread; every other
// field is read and written under the connection table's lock. Its moves from state to state are
// one table, made by ConnectionMoves, whose file holds it.
struct StreamConnection {
  ConnectionID id = 0;
  platform::FileDescriptor fd;
  ConnectionState state = ConnectionState::reading;
  std::uint32_t interest = EPOLLIN;
  std::string input;
  // The bytes `input` held when the protocol last looked at it (the lines waiting there for the
  // connection's turn, and an unfinished one), for the threads that may not touch `input`.
  std::size_t inputHeld = 0;
  // While it is being ended, what was read waits here to be handed to the protocol a line at a time
  // as its output leaves room (see StreamListener::Impl::handle): the bytes from `unhandedAt` on,
  // the last `unhandedFresh` of them never seen by the protocol. The loop's thread's, as `input`.
  std::string unhanded;
  std::size_t unhandedAt = 0;
  std::size_t unhandedFresh = 0;
  // Lines handed over and refused whose refusal may not have reached the socket yet: the bytes of
  // `unhanded` from `refusedAt` to `unhandedAt`, each line's end there with how far the stream to
  // its peer must be handed to the socket for its refusal to be there. A refusal still queued is no
  // answer: should the peer go before it leaves, its line runs with the rest.
  struct Refused {
    std::size_t end = 0;
    std::uint64_t through = 0;
  };
  std::size_t refusedAt = 0;
  std::deque<Refused> refused;
  // Lines it read wait in `unhanded` for room for their refusals (the loop's thread says so, under
  // the lock, for the threads that may not touch `unhanded`).
  bool refusalsWait = false;
  OutputQueue output;
  // The peer shut its side while its final reply, or requests it sent, are still outstanding.
  bool inputEnded = false;
  // The listener stops, or the connection gave way at the cap: the connection is still read, so
  // that what its peer sent is answered, and closes once its requests are answered.
  bool draining = false;
  // Past the stop's bound: its requests were cut, its input is shut, and it only delivers what it
  // owes and refuses the lines left in its socket, until its peer has taken it all or stalls.
  bool delivering = false;
  // It counts against the cap: until it closes, retires after its final reply, or gives way.
  bool counted = true;
  // Its peer shut its side while it waited for its reply (see Options::peerLeavingCancels).
  bool peerLeft = false;
  // Its peer has gone (it closed both ways, or took no more of its output): its replies are
  // dropped, and what it sent runs as for a peer that only shut its side (see
  // ConnectionMoves::peerGone).
  bool peerGone = false;
  // Its descriptor is watched by the loop. A gone peer's input that has ended leaves nothing to
  // watch but the hang-up, which epoll reports whatever it is asked.
  bool watched = true;
  // What the listener's ledger counts for it, recounted under the table's lock whenever what it
  // holds may have changed (see ConnectionTable::Ledger).
  Holdings ledgered;
  // Past the listener's held bound, since when it has waited for its turn to be read (see
  // ConnectionTable::heldRoomLocked): the agent holds it back, so the deadlines of its reading do
  // not run meanwhile, and they count on from where they were once its turn comes.
  std::optional<ListenerClock::time_point> turnAwaitedSince;
  ListenerClock::time_point acceptedAt;
  ListenerClock::time_point lastActivity;  // last bytes read while reading, last bytes written while closing
  ListenerClock::time_point lingerSince;
  // Since when its peer has taken nothing of the replies queued for it (from the first queued,
  // or the last bytes it took).
  ListenerClock::time_point untakenSince;
  // What its peer was seen to take past the stop's bound (see ConnectionDeadlines::takenLookAt):
  // the bytes handed to its socket so far, the most of them seen read by the peer, and when.
  std::uint64_t handedBytes = 0;
  std::optional<std::uint64_t> takenBytes;
  ListenerClock::time_point takenLookedAt;
  // Until the protocol says its head is complete: under the head deadline, and the only kind
  // that may be closed to make room at the cap (both only for protocols with a head deadline).
  bool sendingHead = true;
  std::optional<ListenerClock::time_point> bodySince;
  std::uint64_t bodyBytes = 0;
  // The protocol's limit on the whole body, if it set one.
  std::optional<ListenerClock::time_point> bodyDeadline;
  // Dispatched requests not yet finished, and those its protocol left in its input.
  RequestBook requests;

  std::size_t inFlight() const { return requests.inFlight(); }
  bool requestsOutstanding() const { return requests.outstanding(); }
  bool writing() const { return output.writing(); }
  // Input waits for the protocol: what it left of its buffer, or what was not handed to it yet.
  // Refused lines kept until their refusals are out wait too: should its peer have gone, they run.
  bool inputWaits() const { return !input.empty() || unhandedAt < unhanded.size() || !refused.empty(); }
  // What it holds of what its peer sent, not dispatched yet. The loop's thread, as `input`.
  std::size_t inputBytes() const { return input.size() + unhanded.size() - refusedAt; }
  // What it holds now, as the ledger counts it; `inputHeld` stands for its input. `waitsForItsPeer`:
  // what it holds waits for its peer (ConnectionMoves::waitsForItsPeer).
  Holdings holdings(bool waitsForItsPeer) const {
    Holdings held;
    held.descriptors = fd ? 1 : 0;
    held.departedDescriptors = fd && !counted ? 1 : 0;
    held.inputBytes = inputHeld;
    held.unstartedBytes = requests.unstartedBytes();
    held.unsentBytes = output.unsentBytes();
    held.peerBoundBytes = waitsForItsPeer ? held.heldBytes() : 0;
    return held;
  }
  // Nothing owed either way and nothing half received: the connection only waits for its peer.
  bool idle() const {
    return state == ConnectionState::reading && !requestsOutstanding() && !writing() && input.empty();
  }
};

}  // namespace quorlin::net
