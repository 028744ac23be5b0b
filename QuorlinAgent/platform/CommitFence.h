#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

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

  // A way for another thread to end the commits of a piece of work for good: a stopping server
  // closes the gate of a request it is about to answer with an error, so that the request, still
  // running, can store nothing the error would hide. Bound for a scope like a fence, on the task
  // and its child tasks, and checked with it (an inner fence leaves the gate in force).
  //
  //   auto gate = std::make_shared<CommitFence::Gate>();
  //   auto bound = CommitFence::Gate::bind(gate);   // on the request's task
  //   bool stored = gate->close();                   // on any other thread
  class Gate {
   public:
    using Binding = TaskLocal<std::shared_ptr<Gate>>::Scope;
    [[nodiscard]] static Binding bind(std::shared_ptr<Gate> gate);

    // Waits for a commit under way through the gate, then refuses every later one (the writer
    // gets platform::Error, domain kCommitFenceDomain). Whether a transaction that changed rows
    // committed through it. Any thread; idempotent.
    bool close();
    // Refuses every commit that has not begun, without waiting: one under way still ends as it
    // would. For an owner that answers nothing about the work (its client gave up on it), on a
    // thread that must not wait. Any thread; idempotent.
    void shut() noexcept { closed_.store(true); }
    bool committed() const noexcept { return committed_.load(); }

   private:
    friend class CommitFence;
    mutable std::mutex mutex_;  // held from the check before a COMMIT until after it
    std::atomic<bool> closed_{false};
    std::atomic<bool> committed_{false};
  };

  // For the database layer: held from right before a COMMIT until after it. Entering runs the
  // fence's check and the gate's, passing on what they throw; nothing outside both.
  class Passage {
   public:
    Passage(Passage&&) = default;
    // After a commit that changed rows.
    void noteCommitted() noexcept;

   private:
    friend class CommitFence;
    Passage() = default;
    std::shared_ptr<Scope::State> fence_;
    std::shared_ptr<Gate> gate_;
    std::unique_lock<std::mutex> gateLock_;
  };
  [[nodiscard]] static Passage enterCommit();

 private:
  static const TaskLocal<std::shared_ptr<Scope::State>> current_;
  static const TaskLocal<std::shared_ptr<Gate>> gate_;
};

// The domain of the error a closed gate gives the writer.
inline constexpr const char* kCommitFenceDomain = "CommitFence";

}  // namespace quorlin::platform
