/*
 * Holds each thread's task-local bindings as one immutable frame list: current() copies its head
 * pointer, install() replaces it, and find() searches it.
 */
#include "QuorlinAgent/platform/TaskLocal.h"

namespace quorlin::platform {
namespace {
thread_local TaskLocals::Snapshot tCurrent;
}

TaskLocals::Snapshot TaskLocals::current() { return tCurrent; }

void TaskLocals::install(Snapshot snapshot) { tCurrent = std::move(snapshot); }

const void* TaskLocals::find(const void* key) {
  // The innermost frame comes first, so a nested binding of the same key hides the outer ones.
  for (const Frame* frame = tCurrent.get(); frame; frame = frame->next.get())
    if (frame->key == key) return frame->value;
  return nullptr;
}

}  // namespace quorlin::platform
