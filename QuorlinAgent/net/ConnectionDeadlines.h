#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "QuorlinAgent/net/StreamConnection.h"

namespace quorlin::net {

// The least average rate of a body, counted from the end of its head once `grace` has passed.
struct MinimumRate {
  std::size_t bytesPerSecond = 0;
  std::chrono::milliseconds grace{0};
};

// When a StreamListener gives a connection up, and when it may close one to let a waiting peer
// in. Pure: it reads the connection's fields and the rules, never a clock. Any thread, with the
// connection table's lock held for the connection.
class ConnectionDeadlines {
 public:
  struct Rules {
    // A connection still reading that receives nothing for this long is closed unanswered; so is
    // a final reply the peer takes nothing of for this long.
    std::optional<std::chrono::milliseconds> idleTimeout;
    // Protocols that open with a head: the time from accept until the head is complete, however
    // steadily its bytes come.
    std::optional<std::chrono::milliseconds> headTimeout;
    // At the connection cap, a head not complete this long after accept counts as past its
    // deadline: the connection may be closed for a peer waiting to be accepted. Without it, any
    // connection still sending its head may be.
    std::optional<std::chrono::milliseconds> headTimeoutAtCap;
    std::optional<MinimumRate> minimumBodyRate;
    // After a final reply, how long input is still drained so that the peer reads the reply
    // rather than a reset caused by bytes it sent and we never read.
    std::chrono::milliseconds lingerTime{2000};
    // At the cap, a connection owed nothing and sent nothing it has not been answered for may be
    // closed for a peer waiting to be accepted, the longest idle first: clients that keep a
    // connection open and forget it cannot lock the others out.
    bool idleGivesWayAtCap = false;
    // Replies a peer takes nothing of for this long, while other requests wait for the reply
    // budget, stop counting against it (they stay queued, under the connection's own bound):
    // peers that leave replies unread cannot keep those that read from being answered. Long
    // enough that a client busy with a reply it took, or paused a while, keeps its place.
    std::chrono::milliseconds unreadRepliesLeaveBudget{std::chrono::minutes(2)};
    // Past the stop's bound (a delivering connection), a peer that takes nothing of what it is
    // owed for this long, from the last byte it took, is given up: only a reader that has stalled
    // loses its replies.
    std::chrono::milliseconds stalledReader{std::chrono::seconds(30)};
  };

  explicit ConnectionDeadlines(Rules rules) : rules_(rules) {}

  // When the connection is given up: a request that stalls, a final reply the peer stops
  // taking, a lingering close, a peer that takes nothing of what a delivering connection owes it.
  // Nothing while it waits for replies to its requests, however long the work takes.
  std::optional<ListenerClock::time_point> givenUpAt(const StreamConnection& connection) const;

  // From when the connection may be closed to make room at the cap; nothing when never (only a
  // connection still sending its head under a head deadline may be, or, where idle connections
  // give way, one that sits idle, from its last activity).
  std::optional<ListenerClock::time_point> evictableFrom(const StreamConnection& connection) const;

  // Past the stop's bound, when to look next at what the peer of a connection still owed replies
  // has taken out of its socket (a peer reading slowly takes bytes long before the socket takes
  // more of what is queued): a look that finds more taken restarts the stall bound from then.
  // Several looks to a stall bound, so a peer is given up at most a tenth of it late. Nothing
  // while the stall bound does not count.
  std::optional<ListenerClock::time_point> takenLookAt(const StreamConnection& connection) const;

  // When the replies queued for the connection stop counting against the reply budget, should
  // requests wait for it then; nothing while none counts.
  std::optional<ListenerClock::time_point> leavesBudgetAt(const StreamConnection& connection) const;

  const Rules& rules() const { return rules_; }

 private:
  static bool stallCounts(const StreamConnection& connection);
  std::optional<ListenerClock::time_point> stateDeadline(const StreamConnection& connection) const;
  std::optional<ListenerClock::time_point> readingDeadline(const StreamConnection& connection) const;

  Rules rules_;
};

}  // namespace quorlin::net
