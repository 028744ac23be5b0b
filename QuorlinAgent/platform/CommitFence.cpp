#include "QuorlinAgent/platform/CommitFence.h"

namespace quorlin::platform {

const TaskLocal<std::shared_ptr<CommitFence::Scope::State>> CommitFence::current_;

CommitFence::Scope::Scope(std::shared_ptr<State> state) : state_(state), binding_(&current_, std::move(state)) {}

CommitFence::Scope CommitFence::bind(Check check) {
  auto state = std::make_shared<Scope::State>();
  state->check = std::move(check);
  return Scope(std::move(state));
}

void CommitFence::checkBeforeCommit() {
  auto state = current_.get();
  if (state && *state && (*state)->check) (*state)->check();
}

void CommitFence::noteCommitted() noexcept {
  auto state = current_.get();
  if (state && *state) (*state)->committed.store(true);
}

}  // namespace quorlin::platform
