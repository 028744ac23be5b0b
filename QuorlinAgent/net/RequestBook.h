#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "QuorlinAgent/net/ReplyBudget.h"
#include "QuorlinAgent/platform/CommitFence.h"

namespace quorlin::net {

using ConnectionID = std::uint64_t;
// A dispatched request, unique within its listener.
using RequestKey = std::uint64_t;

// What a request's work may do beyond answering: a request that changes nothing (a read) is made
// for its answer alone, so one whose peer has gone need not run; any other may store what its
// peer sent it for, and runs whoever takes its answer.
enum class RequestEffect { mayChange, changesNothing };

// What a stop sends for a request it cuts at its drain bound, on the loop's thread, once the
// request's writes are ended (its commit gate closed, after the commit under way if any) and the
// request's one answer is the stop's: `stored` says whether one of them was stored. Empty sends
// nothing.
using CutReply = std::function<std::string(bool stored)>;

// One request dispatched on a connection, from its dispatch until it finishes. Its place in its
// connection's RequestBook says where it is; the rest is written by the connection table under
// its lock, but `work`, which the thread running it takes.
struct DispatchedRequest {
  ConnectionID connection = 0;
  RequestKey key = 0;
  std::function<void()> work;
  CutReply cut;
  // Every write the work makes passes it; a stop closes it before the request is answered.
  std::shared_ptr<platform::CommitFence::Gate> commits = std::make_shared<platform::CommitFence::Gate>();
  // What its reply is reckoned by: the kind of request its protocol named (see ReplyBudget).
  std::string kind;
  RequestEffect effect = RequestEffect::mayChange;
  // What it holds of what its peer sent (its line, its body) until it starts.
  std::size_t bytes = 0;
  // Its share of the reply budget from the moment it was let run until its reply is queued.
  ReplyBudget::Reservation reservation;
  // Let run as a request of a peer that has gone: one of the listener's
  // Limits::maxGonePeersRunning until it finishes.
  bool goneShare = false;
  // The bytes it has queued so far: its reply, which its kind's estimate learns from.
  std::size_t replied = 0;
  // Its peer gave up on it, or a stop cut it before it started: it never starts. One its peer
  // gave up on while it runs has its gate shut and then its stop token stopped.
  bool cancelled = false;
  // The work's stop token while it runs (platform::currentStopToken()).
  std::stop_source stop;
  // Its one answer is taken (StreamListener::claimAnswer): by its work's reply, by the stop's
  // cut, or by its peer's cancel, which leaves it unanswered. Whoever comes first. Any thread.
  std::atomic<bool> answered{false};
};

// The requests of one connection and what its protocol is owed for those it could not take: the
// bookkeeping only, with no lock, socket or budget of its own. The connection table keeps one
// per connection and calls it under its lock, deciding whether a request may run (its budget,
// its connection's bound) and telling the book; the book says what follows. Not thread-safe.
//
// A request's moves (one row per event; a request not in the book is finished):
//
//   state      event                   next       what is told
//   ---------  ----------------------  ---------  ----------------------------------------------
//   (none)     add                     waiting    the request, to hand to a worker
//   (none)     refuse                  (none)     nothing: the protocol keeps it in its input
//   waiting    begin, let run          running    run it
//   waiting    begin, not let run      parked     do not run it: it waits, off the workers
//   waiting    cancel                  finished   it never runs
//   waiting    finish                  finished   it was not running (its connection is cut at a
//                                                   stop)
//   parked     unpark                  waiting    hand it to a worker again, let run already:
//                                                   its next begin runs it whatever it is told
//   parked     cancel                  finished   it never runs
//   parked     finish                  finished   it was not running (a parked request its peer
//                                                   gave up on, finished by whoever gave it up)
//   running    finish                  finished   it was running: whether a resume is owed is
//                                                   asked next (see below); a stop's cut at its
//                                                   bound takes it out so, while its work goes on
//                                                   unanswered (unless the work took its answer
//                                                   first: it stays until it finishes)
//   running    cancel                  running    stop it: the caller shuts its commit gate and
//                                                   then stops its stop token (off the lock), so
//                                                   work the stop wakes stores nothing more, and
//                                                   it runs to its end
//   any other  begin/unpark/finish/..  unchanged  nothing (no-op); begin says skip
//
// The connection's flags: `refuse` marks the protocol's requests left in its input; once a
// request finishes, or the peer takes its replies, and the connection has room again,
// `resumeOwed` clears that mark and owes the protocol a call, which `resumeBegins` pays. Until
// then the connection counts as owed something (`outstanding`), so no deadline gives it up. The
// call itself runs on the loop's thread, the only one that judges a connection owed nothing, so
// nothing can judge it while the call reads the lines.
//
//   RequestBook book;
//   auto request = book.add(std::move(made));      // waiting
//   if (book.begin(request->key, [&] { return budgetAllows(); }) == RequestBook::Begin::run) run(request);
class RequestBook {
 public:
  enum class State { finished, waiting, parked, running };
  enum class Begin { run, park, skip };

  // Takes the request in, waiting for a worker. Returns it.
  std::shared_ptr<DispatchedRequest> add(std::shared_ptr<DispatchedRequest> request);
  // A request stays in the protocol's input: its connection has no room for it now.
  void refuse() { refused_ = true; }

  // A worker takes the request up: it runs when let (`letRun` is asked only for one not let run
  // already), or is parked; skip when it is not waiting.
  Begin begin(std::uint64_t key, const std::function<bool()>& letRun);
  // A parked request goes back to waiting, already let run; null when it is not parked.
  std::shared_ptr<DispatchedRequest> unpark(std::uint64_t key);
  // Out of the book, whatever its state; whether it was there and running.
  bool finish(std::uint64_t key);
  enum class Cancel { neverRuns, stopRunning, unknown };
  // A request cancelled: one not running yet leaves the book, never to run; a running one stays
  // until it finishes, and its caller stops it; one not in the book changes nothing.
  Cancel cancel(std::uint64_t key);

  // With room for more: whether the protocol is owed a call for requests left in its input now
  // (once; the mark moves from refused to owed).
  bool resumeOwed(bool room);
  // The protocol is being called for its input; what it leaves there is marked by `refuse` again.
  void resumeBegins() { resumeOwed_ = false; }

  State state(std::uint64_t key) const;
  // The request in the book under `key`; null when it is not there (finished).
  std::shared_ptr<DispatchedRequest> find(std::uint64_t key) const;
  std::size_t inFlight() const { return requests_.size(); }
  // The reply budget its requests hold while their replies are built (let run, reply not queued).
  std::size_t reserved() const;
  std::size_t running() const { return running_; }
  // What the requests that have not started hold of what the peer sent (DispatchedRequest::bytes).
  std::size_t unstartedBytes() const { return unstarted_; }
  // Those running and those let run that have not begun yet (unparked, on their way to a thread).
  std::size_t letRun() const;
  bool refused() const { return refused_; }
  bool resumePending() const { return resumeOwed_; }
  // Requests in flight, or some left in the input to come back to.
  bool outstanding() const { return !requests_.empty() || refused_ || resumeOwed_; }
  // Every request in flight, in dispatch order.
  std::vector<std::shared_ptr<DispatchedRequest>> all() const;

 private:
  struct Entry {
    std::shared_ptr<DispatchedRequest> request;
    State state = State::waiting;
    bool letRun = false;  // unparked: its budget is taken already
  };

  std::map<std::uint64_t, Entry> requests_;  // by key: dispatch order
  std::size_t running_ = 0;
  std::size_t unstarted_ = 0;
  bool refused_ = false;
  bool resumeOwed_ = false;
};

}  // namespace quorlin::net
