/*
 * Binds fences and gates to the current task through two task-local slots. enterCommit is the
 * database layer's single entry point; its Passage keeps a bound gate's mutex locked until the
 * Passage is destroyed, so Gate::close cannot slip in between a check and its COMMIT.
 */
#include "QuorlinAgent/platform/CommitFence.h"

#include "QuorlinAgent/platform/Error.h"

namespace quorlin::platform {

const TaskLocal<std::shared_ptr<CommitFence::Scope::State>> CommitFence::current_;
const TaskLocal<std::shared_ptr<CommitFence::Gate>> CommitFence::gate_;

// state_ is declared before binding_, so it copies the pointer before the binding moves it away;
// with the members reversed, state_ would be null.
CommitFence::Scope::Scope(std::shared_ptr<State> state) : state_(state), binding_(&current_, std::move(state)) {}

CommitFence::Scope CommitFence::bind(Check check) {
  auto state = std::make_shared<Scope::State>();
  state->check = std::move(check);
  return Scope(std::move(state));
}

CommitFence::Gate::Binding CommitFence::Gate::bind(std::shared_ptr<Gate> gate) {
  return Binding(&gate_, std::move(gate));
}

bool CommitFence::Gate::close() {
  std::lock_guard lock(mutex_);
  closed_.store(true);
  return committed_.load();
}

CommitFence::Passage CommitFence::enterCommit() {
  Passage passage;
  if (auto gate = gate_.get(); gate && *gate) {
    passage.gate_ = *gate;
    passage.gateLock_ = std::unique_lock(passage.gate_->mutex_);
    // The closed flag is read under the gate's lock, so a close that races this commit either
    // waits for it or refuses it.
    if (passage.gate_->closed_.load())
      throw Error(kCommitFenceDomain, 1, "the work was stopped before it could store this");
  }
  if (auto state = current_.get(); state && *state) {
    passage.fence_ = *state;
    if (passage.fence_->check) passage.fence_->check();
  }
  return passage;
}

void CommitFence::Passage::noteCommitted() noexcept {
  if (fence_) fence_->committed.store(true);
  if (gate_) gate_->committed_.store(true);
}

}  // namespace quorlin::platform
