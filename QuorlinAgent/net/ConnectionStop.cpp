// The stop of the connection table: the drain that ends each connection once what it is owed is
// answered, and the cut at the stop's bound after which connections only deliver what they owe.

#include <sys/socket.h>

#include <string>
#include <utility>
#include <vector>

#include "QuorlinAgent/net/ConnectionTable.h"

namespace quorlin::net {

void ConnectionTable::drain() {
  loopOnly();
  std::vector<ConnectionID> idle;
  {
    std::lock_guard lock(mutex_);
    draining_ = true;
    if (listenFD_ >= 0) loop_.remove(listenFD_);
    listenFD_ = -1;
    for (auto& [id, connection] : connections_) {
      switch (moves_.atStop(*connection)) {
        case ConnectionMoves::AtStop::unchanged:
          continue;
        case ConnectionMoves::AtStop::close:
          idle.push_back(id);
          continue;
        case ConnectionMoves::AtStop::closeUnlessLinesWait:
          if (!shutInput(*connection)) {
            idle.push_back(id);
            continue;
          }
          break;
        case ConnectionMoves::AtStop::lookAgain:
          closeIfDrainedLocked(*connection);
          updateInterestLocked(*connection);
          continue;
        case ConnectionMoves::AtStop::ending:
          break;
      }
      if (ConnectionMoves::beginEnding(*connection)) resumes_.push_back(id);
      closeIfDrainedLocked(*connection);
      updateInterestLocked(*connection);
    }
  }
  for (auto id : idle) close(id);
}

void ConnectionTable::closeAnswered() {
  loopOnly();
  std::lock_guard lock(mutex_);
  for (ConnectionID id : std::exchange(answeredChecks_, {})) {
    auto found = connections_.find(id);
    if (found == connections_.end()) continue;
    closeIfDrainedLocked(*found->second);
    updateInterestLocked(*found->second);
  }
}

ConnectionTable::Cut ConnectionTable::cut() {
  loopOnly();
  Cut result;
  struct Owed {
    ConnectionID id;
    std::vector<std::pair<CutReply, std::shared_ptr<DispatchedRequest>>> requests;
  };
  std::vector<Owed> owed;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, connection] : connections_) {
      if (connection->state == ConnectionState::lingering) continue;
      if (connection->inFlight() == 0 && connection->writing()) ++result.running;
      auto& cuts = owed.emplace_back(Owed{id, {}}).requests;
      // Out of the book, whatever their state: the connection waits for none of them any more.
      // One not started never will (a worker that takes it up skips it); one running is told
      // nothing, and finishes unanswered. But one whose work took its answer already stays: its
      // reply is on its way, and the connection waits for it rather than end without it.
      for (auto& request : connection->requests.all()) {
        auto state = connection->requests.state(request->key);
        // Taken here, under the lock the connection is judged by: the work takes it no more.
        bool takesAnswer = !request->answered.exchange(true);
        if (state == RequestBook::State::running && !takesAnswer && !request->cancelled) continue;
        if (state != RequestBook::State::running) request->cancelled = true;
        if (state == RequestBook::State::parked) result.parked.push_back(request);
        connection->requests.finish(request->key);
        ++result.running;
        cuts.emplace_back(takesAnswer ? request->cut : CutReply{}, request);
      }
      if (ConnectionMoves::delivers(*connection)) resumes_.push_back(id);
    }
    parked_.clear();
    waitsForBudgetLocked();
  }
  if (!resumes_.empty()) loop_.wake();
  // Each request stores nothing more, then gets its word, queued behind what its connection owes.
  for (auto& [id, cuts] : owed) {
    for (auto& [reply, request] : cuts) {
      bool stored = request->commits->close();
      // Cancelled by its peer, or nothing to tell: nothing more is owed.
      if (!reply) continue;
      std::string bytes;
      try {
        bytes = reply(stored);
      } catch (...) {
        continue;
      }
      if (!bytes.empty()) queue(id, false, std::move(bytes));
    }
  }
  std::vector<ConnectionID> closing;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, connection] : connections_) {
      // Its requests cut are out of what it holds, whatever it goes on to.
      recountLocked(*connection);
      deliverLocked(*connection, closing);
    }
  }
  for (auto id : closing) close(id);
  return result;
}

// A connection past the stop's bound keeps what it owes its peer (see ConnectionMoves::atBound);
// one owed nothing and sent nothing is closed (into `closing`).
void ConnectionTable::deliverLocked(StreamConnection& connection, std::vector<ConnectionID>& closing) {
  loopOnly();
  switch (moves_.atBound(connection)) {
    case ConnectionMoves::AtBound::unchanged:
      return;
    case ConnectionMoves::AtBound::refuseWhatWaits:
      ::shutdown(connection.fd.get(), SHUT_RD);
      closeIfDrainedLocked(connection);
      break;
    case ConnectionMoves::AtBound::finalReply:
      ConnectionMoves::finalReply(connection, ListenerClock::now());
      flushLocked(connection);
      break;
    case ConnectionMoves::AtBound::close:
      closing.push_back(connection.id);
      return;
  }
  updateInterestLocked(connection);
}

// A peer that ended its input, or a connection of a stopping listener, gets the replies to what
// it sent, then the end of the stream. True when the connection moved on to closing. The loop's
// thread only, between reads: every line it read has been handed to the protocol, and those it
// could not take yet are marked in the book.
bool ConnectionTable::closeIfDrainedLocked(StreamConnection& connection) {
  loopOnly();
  switch (moves_.answered(connection)) {
    case ConnectionMoves::Answered::no:
      return false;
    case ConnectionMoves::Answered::closingUnlessLinesWait:
      // What the peer sent meanwhile is read and answered first; from now on it can send nothing.
      if (shutInput(connection)) return false;
      break;
    case ConnectionMoves::Answered::closing:
      break;
  }
  ConnectionMoves::finalReply(connection, ListenerClock::now());
  flushLocked(connection);
  return true;
}

}  // namespace quorlin::net
