// The requests of a stream listener: how a dispatched request reaches a thread, runs with its
// commit gate and stop token, is cancelled by its peer (gate shut first, then the token stopped),
// and ends.

#include <algorithm>
#include <functional>
#include <utility>

#include "QuorlinAgent/net/StreamListenerImpl.h"
#include "QuorlinAgent/platform/CommitFence.h"
#include "QuorlinAgent/platform/Tasks.h"

namespace quorlin::net {

thread_local DispatchedRequest* StreamListener::Impl::runningRequest = nullptr;

bool StreamListener::dispatch(ConnectionID id, std::function<void()> work, CutReply cut, std::string kind,
                              RequestKey* key, RequestEffect effect, std::size_t bytes) {
  auto request = impl_->table.startRequest(id, impl_->nextRequestKey++, std::move(work), std::move(cut),
                                           std::move(kind), effect, bytes);
  if (!request) return false;
  if (key) *key = request->key;
  // From the protocol, while a burst of input is read: it starts once the burst is over.
  if (impl_->loop.holdsLoop() && impl_->burst) impl_->heldBack.push_back(std::move(request));
  else impl_->submit(std::move(request));
  return true;
}

bool StreamListener::claimAnswer() { return !Impl::runningRequest || !Impl::runningRequest->answered.exchange(true); }

bool StreamListener::cancel(ConnectionID id, RequestKey key) {
  auto cancelled = impl_->table.cancel(id, key);
  if (!cancelled.request) return false;
  // Off the table's lock: a stop callback of the work (a wait it is in) runs right here. The gate
  // is shut first, so that work woken by the stop finds it shut and stores nothing more.
  cancelled.request->commits->shut();
  cancelled.request->stop.request_stop();
  if (cancelled.wasParked) impl_->finishUnrun(cancelled.request);
  return true;
}

void StreamListener::Impl::submit(std::shared_ptr<DispatchedRequest> request) {
  {
    std::lock_guard lock(dispatchedMutex);
    ++dispatchedRunning;
  }
  if (options.requests.running) options.requests.running->begin();
  std::function<void()> job = [impl = shared_from_this(), request = std::move(request)] { impl->run(request); };
  if (loop.keepForThisThread(job)) return;
  workers.spawnDetached([job = std::move(job)](std::stop_token) { job(); });
}

void StreamListener::Impl::run(const std::shared_ptr<DispatchedRequest>& request) {
  switch (table.beginRun(request)) {
    case ConnectionTable::Start::run:
      break;
    case ConnectionTable::Start::parked:
      // Parked until replies are taken: the table hands it out again.
      letGo();
      return;
    case ConnectionTable::Start::cancelled:
      finishUnrun(request);
      letGo();
      return;
  }
  runningRequest = request.get();
  {
    auto gate = platform::CommitFence::Gate::bind(request->commits);
    platform::StopTokenScope stopWith(request->stop.get_token());
    // What the work captured goes with it, before it counts as finished: a stop that waited
    // for it must find every reference it held let go.
    std::function<void()> work;
    work.swap(request->work);
    try {
      work();
    } catch (...) {
      // The request answers for itself; its slot is given back whatever happened.
    }
  }
  runningRequest = nullptr;
  // Its line and its reply, the largest pieces a call is known to hold: a large call's heap is one
  // the next large call may use again.
  workEnded(std::max(request->bytes, request->replied));
  if (table.finishRequest(request)) loop.wake();
  letGo();
}

// The peer gave up on what it asked: what has not started never will; with nothing running, the
// connection closes. True when it did.
bool StreamListener::Impl::peerLeft(ConnectionID id) {
  bool closeNow = false;
  for (auto& request : table.peerLeft(id, closeNow)) finishUnrun(request);
  if (closeNow) table.close(id);
  return closeNow;
}

// A request that never ran: what its work captured goes, and its place is given back.
void StreamListener::Impl::finishUnrun(const std::shared_ptr<DispatchedRequest>& request) {
  std::function<void()>().swap(request->work);
  if (table.finishRequest(request)) loop.wake();
}

void StreamListener::Impl::letGo() {
  {
    std::lock_guard lock(dispatchedMutex);
    --dispatchedRunning;
  }
  dispatchedDone.notify_all();
  if (options.requests.running) options.requests.running->end();
}

}  // namespace quorlin::net
