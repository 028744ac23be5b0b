#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "QuorlinAgent/net/OutputQueue.h"
#include "QuorlinAgent/platform/CommitFence.h"
#include "QuorlinAgent/platform/FileDescriptor.h"

namespace quorlin::net {

using ConnectionID = std::uint64_t;
// A dispatched request, unique within its listener.
using RequestKey = std::uint64_t;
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

// What a stop sends for a request it cuts at its drain bound, on the loop's thread, once the
// request's writes are ended (its commit gate closed, after the commit under way if any) and the
// request's one answer is the stop's: `stored` says whether one of them was stored. Empty sends
// nothing.
using CutReply = std::function<std::string(bool stored)>;

// One request dispatched on a connection, from its dispatch until it finishes: waiting for a
// worker, parked while its connection's replies are backed up, or running.
struct DispatchedRequest {
  ConnectionID connection = 0;
  RequestKey key = 0;
  std::function<void()> work;
  CutReply cut;
  // Every write the work makes passes it; a stop closes it before the request is answered.
  std::shared_ptr<platform::CommitFence::Gate> commits = std::make_shared<platform::CommitFence::Gate>();
  // Its peer gave up on it (under the table's lock): it never starts, and one running has its
  // stop token stopped and its gate shut.
  bool cancelled = false;
  // The work's stop token while it runs (platform::currentStopToken()).
  std::stop_source stop;
  // Its one answer is taken (StreamListener::claimAnswer): by its work's reply, by the stop's
  // cut, or by its peer's cancel, which leaves it unanswered. Whoever comes first.
  std::atomic<bool> answered{false};
  bool running = false;
  // What its reply is reckoned at while it runs: held in the reply budget until it finishes.
  std::size_t reservation = 0;
};

// One accepted connection of a StreamListener. `input` belongs to the loop's thread; every other
// field is read and written under the connection table's lock.
struct StreamConnection {
  ConnectionID id = 0;
  platform::FileDescriptor fd;
  ConnectionState state = ConnectionState::reading;
  std::uint32_t interest = EPOLLIN;
  std::string input;
  OutputQueue output;
  // The peer shut its side while its final reply, or requests it sent, are still outstanding.
  bool inputEnded = false;
  // The listener stops, or the connection gave way at the cap: the connection is still read, so
  // that what its peer sent is answered, and closes once its requests are answered.
  bool draining = false;
  // It counts against the cap: until it closes, retires after its final reply, or gives way.
  bool counted = true;
  ListenerClock::time_point acceptedAt;
  ListenerClock::time_point lastActivity;  // last bytes read while reading, last bytes written while closing
  ListenerClock::time_point lingerSince;
  // Until the protocol says its head is complete: under the head deadline, and the only kind
  // that may be closed to make room at the cap (both only for protocols with a head deadline).
  bool sendingHead = true;
  std::optional<ListenerClock::time_point> bodySince;
  std::uint64_t bodyBytes = 0;
  // The protocol's limit on the whole body, if it set one.
  std::optional<ListenerClock::time_point> bodyDeadline;
  // Dispatched requests not yet finished, by key (ascending: in dispatch order).
  std::map<std::uint64_t, std::shared_ptr<DispatchedRequest>> requests;
  std::size_t running = 0;           // of them, running now
  std::deque<std::uint64_t> parked;  // of them, waiting for its replies to be taken
  bool dispatchRefused = false;      // a request waits in the input until one finishes or replies go
  bool resumePending = false;        // the protocol is owed a call for the requests left in the input

  std::size_t inFlight() const { return requests.size(); }
  bool requestsOutstanding() const { return !requests.empty() || dispatchRefused || resumePending; }
  bool writing() const { return output.writing(); }
  // Nothing owed either way and nothing half received: the connection only waits for its peer.
  bool idle() const {
    return state == ConnectionState::reading && !requestsOutstanding() && !writing() && input.empty();
  }
};

}  // namespace quorlin::net
