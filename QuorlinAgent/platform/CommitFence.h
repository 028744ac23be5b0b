#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "QuorlinAgent/platform/TaskLocal.h"

namespace quorlin::platform {

// A check that every write transaction of the current task, and of the child tasks it starts,
// makes right before it commits, while it still holds the file's write lock. A check that throws
// refuses the commit: the transaction is rolled back, so the work it guards leaves nothing
// behind, and the exception reaches the writer's caller. The fence also notes whether a
// transaction that changed rows committed under it, so the code that bound it can tell work
// that is already stored from work that left nothing.
//
// Detached tasks and queue jobs see no fence: their writes commit unchecked.
//
//   auto fence = CommitFence::bind([check] { if (!check()) throw refusal(); });
//   pool.write(...);               // checked before COMMIT, rolled back when refused
//   if (fence.committed()) ...     // a change of this scope is in the file
//
// The check runs on whichever thread writes, with the writer held: it must be safe on any thread
// and must not write to the same database. Binding, checking and noting are thread-safe.
class CommitFence {
 public:
  using Check = std::function<void()>;

  class Scope {
   public:
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    // Whether a transaction that changed rows committed under this fence, on this task or a
    // child task.
    bool committed() const noexcept { return state_->committed.load(); }

   private:
    friend class CommitFence;
    struct State {
      Check check;
      std::atomic<bool> committed{false};
    };
    explicit Scope(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
    TaskLocal<std::shared_ptr<State>>::Scope binding_;
  };

  // Binds `check` for the scope's life on the current task; an enclosing fence is out of force
  // meanwhile.
  [[nodiscard]] static Scope bind(Check check);

  // For the database layer, inside a write transaction: runs the fence's check, passing on what
  // it throws; nothing outside a fence.
  static void checkBeforeCommit();
  // For the database layer, after a commit that changed rows.
  static void noteCommitted() noexcept;

 private:
  static const TaskLocal<std::shared_ptr<Scope::State>> current_;
};

}  // namespace quorlin::platform
