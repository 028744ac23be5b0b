#include "QuorlinAgent/net/ConnectionDeadlines.h"

#include <algorithm>

namespace quorlin::net {

namespace {

constexpr int kTakenLooksPerStall = 10;

}  // namespace

// Past the stop's bound, a connection that still owes its peer something.
bool ConnectionDeadlines::stallCounts(const StreamConnection& connection) {
  return connection.delivering && connection.state != ConnectionState::lingering && connection.writing();
}

std::optional<ListenerClock::time_point> ConnectionDeadlines::givenUpAt(const StreamConnection& connection) const {
  auto deadline = stateDeadline(connection);
  if (!stallCounts(connection)) return deadline;
  auto stalled = connection.untakenSince + rules_.stalledReader;
  return deadline && *deadline < stalled ? *deadline : stalled;
}

std::optional<ListenerClock::time_point> ConnectionDeadlines::takenLookAt(const StreamConnection& connection) const {
  if (!stallCounts(connection)) return std::nullopt;
  return std::max(connection.untakenSince, connection.takenLookedAt) + rules_.stalledReader / kTakenLooksPerStall;
}

std::optional<ListenerClock::time_point> ConnectionDeadlines::stateDeadline(const StreamConnection& connection) const {
  switch (connection.state) {
    case ConnectionState::reading:
      return readingDeadline(connection);
    case ConnectionState::closing:
      if (rules_.idleTimeout) return connection.lastActivity + *rules_.idleTimeout;
      return std::nullopt;
    case ConnectionState::lingering:
      // The linger lets a peer read its final reply rather than a reset; a gone peer reads nothing.
      if (connection.peerGone) return connection.lingerSince;
      return connection.lingerSince + rules_.lingerTime;
    case ConnectionState::paused:
      return std::nullopt;
  }
  return std::nullopt;
}

// The earliest of the idle time, the head's deadline, the body's own and its minimum rate. A head's
// deadline runs from accept, so a byte now and then cannot stretch it; the rate is an average
// since the head ended, so a body may pause as long as it came fast enough before.
std::optional<ListenerClock::time_point> ConnectionDeadlines::readingDeadline(
    const StreamConnection& connection) const {
  // Nor while the listener holds it back for its turn: the wait is not its peer's.
  if (connection.requestsOutstanding() || connection.turnAwaitedSince) return std::nullopt;
  std::optional<ListenerClock::time_point> earliest;
  auto consider = [&](ListenerClock::time_point deadline) {
    if (!earliest || deadline < *earliest) earliest = deadline;
  };
  if (rules_.idleTimeout) consider(connection.lastActivity + *rules_.idleTimeout);
  if (connection.sendingHead && rules_.headTimeout) consider(connection.acceptedAt + *rules_.headTimeout);
  if (connection.bodyDeadline) consider(*connection.bodyDeadline);
  if (connection.bodySince && rules_.minimumBodyRate && rules_.minimumBodyRate->bytesPerSecond > 0) {
    const MinimumRate& rate = *rules_.minimumBodyRate;
    auto earned = std::chrono::milliseconds(connection.bodyBytes * 1000 / rate.bytesPerSecond);
    consider(*connection.bodySince + std::max<std::chrono::milliseconds>(rate.grace, earned));
  }
  return earliest;
}

std::optional<ListenerClock::time_point> ConnectionDeadlines::evictableFrom(const StreamConnection& connection) const {
  if (rules_.idleGivesWayAtCap && connection.idle()) return connection.lastActivity;
  if (!rules_.headTimeout || connection.state != ConnectionState::reading || !connection.sendingHead ||
      connection.requestsOutstanding())
    return std::nullopt;
  return connection.acceptedAt + rules_.headTimeoutAtCap.value_or(std::chrono::milliseconds(0));
}

std::optional<ListenerClock::time_point> ConnectionDeadlines::leavesBudgetAt(const StreamConnection& connection) const {
  if (connection.output.countedBytes() == 0) return std::nullopt;
  return connection.untakenSince + rules_.unreadRepliesLeaveBudget;
}

}  // namespace quorlin::net
