/*
 * Holds the waiting session's state only weakly, behind a mutex. replace installs a newer state,
 * while leave clears the slot only if its state is still the current one, so an ended session
 * never empties a slot that a newer session took.
 */
#include "QuorlinAgent/account/WebAuthenticationSlot.h"

namespace quorlin::account {

bool WebAuthenticationSlot::deliverCallback(const std::string& url) {
  auto state = waiting();
  return state && WebAuthenticationSession::deliver(state, url);
}

std::shared_ptr<WebAuthenticationSlot::State> WebAuthenticationSlot::waiting() const {
  std::lock_guard guard(mutex_);
  return waiting_.lock();
}

std::shared_ptr<WebAuthenticationSlot::State> WebAuthenticationSlot::replace(const std::shared_ptr<State>& state) {
  std::lock_guard guard(mutex_);
  auto previous = waiting_.lock();
  waiting_ = state;
  return previous;
}

void WebAuthenticationSlot::leave(const std::shared_ptr<State>& state) {
  std::lock_guard guard(mutex_);
  if (waiting_.lock() == state) waiting_.reset();
}

}  // namespace quorlin::account
