#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "QuorlinAgent/net/ConnectionTable.h"
#include "QuorlinAgent/net/ListenerLoop.h"
#include "QuorlinAgent/net/StreamListener.h"
#include "QuorlinAgent/platform/FileDescriptor.h"
#include "QuorlinAgent/platform/HandBackSchedule.h"
#include "QuorlinAgent/platform/Tasks.h"

namespace quorlin::net {

// What a StreamListener is made of, shared by its three files: StreamListener.cpp runs the loop
// (accepting, serving connections, the drain) and the public calls; StreamListenerInput.cpp reads
// what peers send and hands it to the protocol; StreamListenerRequests.cpp hands dispatched
// requests to threads, runs them and ends them. The loop holds it by a shared pointer,
// so a request still running keeps it alive.
struct StreamListener::Impl : std::enable_shared_from_this<StreamListener::Impl> {
  Impl(Options options, ReadHandler handler);

  Options options;
  ReadHandler handler;
  platform::TaskPool& workers;
  ListenerLoop loop;
  ConnectionTable table;
  platform::FileDescriptor listenFD;  // the loop's thread, once started
  std::uint16_t port = 0;
  std::mutex lifecycle;  // start and stop
  bool started = false;  // under lifecycle
  bool stopped = false;  // under lifecycle
  // The drain: asked for by stopAccepting (with its deadline, written before the flag), carried
  // out by the loop, which tells of its two steps under `endMutex`.
  std::atomic<bool> drainRequested{false};
  ListenerClock::time_point drainDeadline;
  ListenerClock::time_point deliveryDeadline;  // written with drainDeadline
  bool draining = false;                       // the loop's thread
  // Past the drain's bound: the requests were cut, and what is owed is delivered until the
  // delivery's deadline.
  bool delivering = false;  // the loop's thread
  std::mutex endMutex;
  std::condition_variable endChanged;
  bool acceptingEnded = false;  // under endMutex
  bool loopEnded = false;       // under endMutex
  // Dispatched work handed to a thread and not yet finished, its captures included (a parked
  // request is the table's until it is handed out again).
  std::mutex dispatchedMutex;
  std::condition_variable dispatchedDone;
  std::size_t dispatchedRunning = 0;
  std::atomic<std::uint64_t> nextRequestKey{1};
  // While a burst of a connection's input is read (the loop's thread): the requests dispatched
  // from it, started once it is over.
  bool burst = false;
  // While the protocol looks at a connection's input (the loop's thread): what draining() tells it,
  // the same from the look's start to its end.
  std::optional<bool> lookSeesStopping;
  std::vector<std::shared_ptr<DispatchedRequest>> heldBack;
  // When the heaps give back what they hold free (platform::releaseFreeMemory): armed by work that
  // ends, due once no work has ended anywhere in the agent for a while, or a while after the first
  // work of a burst whatever runs (see platform::HandBackSchedule). A series of calls, large or
  // small, keeps what its threads' heaps hold (giving it back between calls faults it in again at
  // each); any burst, whoever's work it was, is given back once the agent is quiet, or a minute on.
  platform::HandBackSchedule handBackSchedule;
  // Any thread, as a piece of work ends on it: `heldBytes`, the most it held (see
  // platform::workEnded).
  void workEnded(std::size_t heldBytes = 0);
  // The loop's thread: hands back what the heaps hold free if it is due.
  void handBackIfDue(ListenerClock::time_point now);

  // The request the calling thread runs as dispatched work; null outside it.
  static thread_local DispatchedRequest* runningRequest;

  void submit(std::shared_ptr<DispatchedRequest> request);
  void run(const std::shared_ptr<DispatchedRequest>& request);
  void finishUnrun(const std::shared_ptr<DispatchedRequest>& request);
  bool peerLeft(ConnectionID id);
  void letGo();

  void begin(platform::FileDescriptor listener);
  void acceptAll();
  bool makeRoom();
  void admit(platform::FileDescriptor fd);
  bool peerAllowed(int fd) const;
  void serve(ConnectionID id, std::uint32_t events);
  void readFrom(StreamConnection& first);
  bool hangUp(ConnectionID id);
  void streamEnded(ConnectionID id, bool gone);
  bool handle(StreamConnection& connection, std::size_t freshBytes);
  std::optional<bool> handOver(StreamConnection& connection, std::size_t freshBytes, bool stopping);
  void takeBackUnhanded(StreamConnection& connection, std::size_t& freshBytes);
  void afterRound();
  void beginDrain();
  void takeInBacklog();
  void endDrainWhenDone();
  void deliverEnded();
  int timeout() const;
  void closeDown();
  void tellEnd(bool& step);
};

}  // namespace quorlin::net
