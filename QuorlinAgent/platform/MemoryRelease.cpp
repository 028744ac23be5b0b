#include "QuorlinAgent/platform/MemoryRelease.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>

namespace quorlin::platform {

// The allocator keeps its own thresholds for what becomes a mapping of its own and how much free
// memory a heap's end may keep: they rise to the largest block freed, so a sheet's text and reply
// are carved out of the worker's heap again on its next read. Fixing either (mallopt) fixes both:
// each read of a large sheet would then map its blocks afresh, fault them in page by page and give
// its heap's end back at every free, two to three times as long a read. What a burst leaves is
// given back by the trims below instead.

void releaseMemoryAfter(std::size_t requestBytes, std::size_t replyBytes) {
  if (std::max(requestBytes, replyBytes) < kLargeCallBytes) return;
  releaseFreeMemory();
}

void releaseFreeMemory() {
  // Several large calls ending together need one trim: it walks every arena. One asked for while
  // a trim runs is carried out by that trim going round once more, so what the last of a burst
  // freed is given back too.
  static std::atomic<int> asked{0};
  if (asked.fetch_add(1) > 0) return;
  int seen;
  do {
    seen = asked.load();
    ::malloc_trim(0);
  } while (!asked.compare_exchange_strong(seen, 0));
}

}  // namespace quorlin::platform
