#pragma once

#include <memory>
#include <optional>
#include <utility>

namespace quorlin::platform {

// Task-local values: a scoped binding seen by the code of the current task and by the child
// tasks it starts (they copy the bindings when spawned), never by detached tasks or by other
// threads. The bindings of a thread form an immutable list, so copying them is one pointer.
class TaskLocals {
 public:
  struct Frame {
    const void* key;
    const void* value;  // held in the frame's own block (see TaskLocal::Scope)
    std::shared_ptr<const Frame> next;
  };
  using Snapshot = std::shared_ptr<const Frame>;

  static Snapshot current();
  static void install(Snapshot snapshot);

  static const void* find(const void* key);
};

// One task-local slot of type T. Usage:
//   static TaskLocal<Check> slot;
//   { auto scope = slot.bind(check); ... slot.get() ... }
template <typename T>
class TaskLocal {
 public:
  class Scope {
   public:
    Scope(const TaskLocal* key, T value) : saved_(TaskLocals::current()) {
      TaskLocals::install(std::make_shared<const Binding>(key, std::move(value), saved_));
    }
    ~Scope() { TaskLocals::install(std::move(saved_)); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    // The frame and its value in one allocation: a request binds values on its way in, and a
    // second block for each costs it as much as the rest of the binding.
    struct Binding : TaskLocals::Frame {
      Binding(const TaskLocal* key, T bound, TaskLocals::Snapshot next)
          : Frame{key, nullptr, std::move(next)}, held(std::move(bound)) {
        value = &held;
      }
      T held;
    };

    TaskLocals::Snapshot saved_;
  };

  [[nodiscard]] Scope bind(T value) const { return Scope(this, std::move(value)); }

  // The innermost binding of this slot, or nothing outside any binding.
  std::optional<T> get() const {
    const void* value = TaskLocals::find(this);
    if (!value) return std::nullopt;
    return *static_cast<const T*>(value);
  }
};

}  // namespace quorlin::platform
