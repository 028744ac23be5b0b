#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "QuorlinAgent/platform/FileDescriptor.h"

namespace quorlin::net {

using ConnectionID = std::uint64_t;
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

// One accepted connection of a StreamListener. `input` belongs to the loop's thread; every other
// field is read and written under the connection table's lock.
struct StreamConnection {
  ConnectionID id = 0;
  platform::FileDescriptor fd;
  ConnectionState state = ConnectionState::reading;
  std::uint32_t interest = EPOLLIN;
  std::string input;
  std::string output;
  std::size_t outputSent = 0;
  // A final body sent from `file` once `output` is out: `fileLeft` bytes from `fileOffset` on.
  platform::FileDescriptor file;
  std::uint64_t fileOffset = 0;
  std::uint64_t fileLeft = 0;
  // The peer shut its side while its final reply, or requests it sent, are still outstanding.
  bool inputEnded = false;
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
  std::size_t inFlight = 0;      // dispatched requests not yet finished
  bool dispatchRefused = false;  // a request waits in the input until one finishes or replies go
  bool resumePending = false;    // the protocol is owed a call for the requests left in the input

  bool requestsOutstanding() const { return inFlight > 0 || dispatchRefused || resumePending; }
  bool writing() const { return outputSent < output.size() || fileLeft > 0; }
};

}  // namespace quorlin::net
