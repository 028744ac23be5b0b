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
