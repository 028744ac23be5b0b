#include "QuorlinAgent/platform/MemoryRelease.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>

namespace quorlin::platform {
namespace {

// A block of a large call's size (a sheet's text, its reply) is a mapping of its own, handed back
// to the system as soon as it is freed. By default the allocator raises that threshold to the
// largest such block freed so far (up to 32 MiB), so from the first large reply on every later one
// is carved out of the arenas of whichever threads build and free them, and their pages stay
// resident long after the calls, whatever the trims find.
// NOLINTNEXTLINE(concurrency-mt-unsafe): set while the process starts, before any thread of its own
[[maybe_unused]] const bool kLargeBlocksMapped = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeCallBytes)) == 1;

}  // namespace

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
