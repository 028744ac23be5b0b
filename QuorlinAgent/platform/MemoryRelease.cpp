#include "QuorlinAgent/platform/MemoryRelease.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>

namespace quorlin::platform {

void releaseMemoryAfter(std::size_t requestBytes, std::size_t replyBytes) {
  if (std::max(requestBytes, replyBytes) < kLargeCallBytes) return;
  releaseFreeMemory();
}

void releaseFreeMemory() {
  // Several large calls ending together need one trim: it walks every arena.
  static std::atomic<bool> trimming{false};
  if (trimming.exchange(true)) return;
  ::malloc_trim(0);
  trimming = false;
}

}  // namespace quorlin::platform
