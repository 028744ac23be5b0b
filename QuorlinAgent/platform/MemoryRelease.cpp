#include "QuorlinAgent/platform/MemoryRelease.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace quorlin::platform {

namespace {

// A block below this size is carved out of its thread's heap, above it mapped on its own: the
// highest the allocator takes (half a thread's heap), so that a sheet's text and reply are used
// again on the next read rather than mapped and faulted in page by page at each (two to three
// times as long a read). Left to itself the allocator raises it with the largest block freed, but
// only while the trim threshold is its own too.
constexpr int kMapFrom = 32 * 1024 * 1024;
// A heap whose free end reaches this gives it back by itself at the next large free; below it the
// end is kept for the next call of a series, until releaseFreeMemory. It must stay under kMapFrom:
// releaseFreeMemory makes a heap's end this large with a block the heap itself must carve.
constexpr int kTrimEndsFrom = 30 * 1024 * 1024;

// Both fixed while the process starts, before any thread of its own: the allocator reads them
// unguarded on every thread's allocations, so they are never changed while another may allocate.
// NOLINTNEXTLINE(concurrency-mt-unsafe): set while the process starts, before any thread of its own
[[maybe_unused]] const bool kThresholdsFixed =
    ::mallopt(M_MMAP_THRESHOLD, kMapFrom) == 1 && ::mallopt(M_TRIM_THRESHOLD, kTrimEndsFrom) == 1;

// A small block on the heap of each thread that did work. malloc_trim gives back the free pages
// inside every heap but the free end of the main heap only; a thread's heap gives its end back
// only at a large free into it that leaves the end past kTrimEndsFrom. Any thread may grow and
// shrink a block, in the heap it lies in: grown by kGrowBy, the block takes the heap's free end
// and, where that is shorter, room the heap adds to its end without touching its pages; shrunk
// again, it frees all of that into its heap at once, an end past kTrimEndsFrom, which the
// allocator then gives back down to its last block in use. Larger than the per-thread caches take,
// which would keep the block off its heap.
constexpr std::size_t kMarkBytes = 2048;
// Past kTrimEndsFrom, and with the mark under kMapFrom, so that the grown block is the heap's own.
constexpr std::size_t kGrowBy = 31 * 1024 * 1024;
static_assert(kGrowBy > static_cast<std::size_t>(kTrimEndsFrom) &&
              kMarkBytes + kGrowBy + 4096 < static_cast<std::size_t>(kMapFrom));

using Clock = std::chrono::steady_clock;

struct HeapMark {
  void* block = nullptr;
  bool threadEnded = false;  // its heap outlives its thread, and may hold what others let go of
  // When its thread last ended a large call, in the clock's ticks; 0 for never. Written by its
  // thread, read by a hand-back on another.
  std::atomic<Clock::rep> lastLargeCall{0};
};

struct HeapMarks {
  std::mutex mutex;
  std::vector<std::unique_ptr<HeapMark>> marks;
};

// Never destroyed: threads end after main has returned.
HeapMarks& heapMarks() {
  static auto* marks = new HeapMarks;
  return *marks;
}

// This thread's mark; once the thread ends, its heap's end is given back once more by the next
// releaseFreeMemory, which then lets go of the mark.
struct ThreadMark {
  HeapMark* mark = nullptr;
  ~ThreadMark() {
    if (!mark) return;
    std::lock_guard lock(heapMarks().mutex);
    mark->threadEnded = true;
  }
};
thread_local ThreadMark threadMark;

void markThisThreadsHeap() {
  if (threadMark.mark) return;
  auto mark = std::make_unique<HeapMark>();
  mark->block = std::malloc(kMarkBytes);
  if (!mark->block) return;
  std::lock_guard lock(heapMarks().mutex);
  threadMark.mark = mark.get();
  heapMarks().marks.push_back(std::move(mark));
}

void giveBackHeapEnd(HeapMark& mark) {
  if (void* grown = std::realloc(mark.block, kMarkBytes + kGrowBy)) mark.block = grown;
  if (void* shrunk = std::realloc(mark.block, kMarkBytes)) mark.block = shrunk;
}

// The sanitizers bring allocators of their own, for which a grown block is a fresh one of that
// size, kept in quarantine once let go.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSystemAllocator = false;
#elif defined(__has_feature)
constexpr bool kSystemAllocator = !__has_feature(address_sanitizer) && !__has_feature(thread_sanitizer);
#else
constexpr bool kSystemAllocator = true;
#endif

// The heaps of the threads that ended the last large calls within kLargeCallHeapsKeptFor of `now`,
// at most kLargeCallHeapsKept, with when their calls ended, latest first. Under the marks' mutex.
std::vector<std::pair<Clock::rep, HeapMark*>> heapsKeptLocked(const std::vector<std::unique_ptr<HeapMark>>& marks,
                                                              Clock::time_point now) {
  const Clock::rep since = (now - kLargeCallHeapsKeptFor).time_since_epoch().count();
  std::vector<std::pair<Clock::rep, HeapMark*>> kept;
  for (const auto& mark : marks) {
    const Clock::rep last = mark->lastLargeCall.load();
    if (last > since && last != 0 && !mark->threadEnded) kept.emplace_back(last, mark.get());
  }
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (kept.size() > kLargeCallHeapsKept) kept.resize(kLargeCallHeapsKept);
  return kept;
}

// Gives back the free end of every heap but those kept; when it keeps none, the free pages inside
// every heap too. When it kept some: the time the last of their large calls is kLargeCallHeapsKeptFor
// behind.
std::optional<Clock::time_point> giveBack(Clock::time_point now) {
  if constexpr (!kSystemAllocator) {
    ::malloc_trim(0);
    return std::nullopt;
  }
  auto& all = heapMarks();
  std::lock_guard lock(all.mutex);
  const auto kept = heapsKeptLocked(all.marks, now);
  for (auto& mark : all.marks) {
    auto isIt = [&](const auto& keptOne) { return keptOne.second == mark.get(); };
    if (std::none_of(kept.begin(), kept.end(), isIt)) giveBackHeapEnd(*mark);
  }
  std::erase_if(all.marks, [](const auto& mark) {
    if (!mark->threadEnded) return false;
    std::free(mark->block);
    return true;
  });
  // malloc_trim gives back the free pages inside every heap, those kept too: the next large call
  // would fault them in again, the pages between the blocks its last one left in use (the store's
  // page cache, the documents' long-lived pieces), as many as its heap's end.
  if (kept.empty()) {
    ::malloc_trim(0);
    return std::nullopt;
  }
  return Clock::time_point(Clock::duration(kept.front().first)) + kLargeCallHeapsKeptFor;
}

// Several trims asked for together need one: each walks every heap. One asked for while a trim
// runs is carried out by that trim going round once more, so what the last of a burst freed is
// given back too.
template <class Trim>
void trimOnce(std::atomic<int>& asked, const Trim& trim) {
  if (asked.fetch_add(1) > 0) return;
  int seen;
  do {
    seen = asked.load();
    trim();
  } while (!asked.compare_exchange_strong(seen, 0));
}

std::atomic<std::chrono::steady_clock::rep> lastWork{0};

}  // namespace

void workEnded(std::size_t heldBytes) {
  markThisThreadsHeap();
  const Clock::rep now = Clock::now().time_since_epoch().count();
  lastWork.store(now);
  if (heldBytes >= kLargeCallBytes && threadMark.mark) threadMark.mark->lastLargeCall.store(now);
}

std::chrono::steady_clock::time_point lastWorkEnded() {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastWork.load()));
}

std::optional<std::chrono::steady_clock::time_point> releaseFreeMemory(std::chrono::steady_clock::time_point now) {
  markThisThreadsHeap();
  static std::atomic<int> asked{0};
  std::optional<Clock::time_point> keptUntil;
  // One asked for meanwhile is carried out by this one, whose heaps kept it tells.
  trimOnce(asked, [&] { keptUntil = giveBack(now); });
  return keptUntil;
}

void releaseMemoryAfter(std::size_t requestBytes, std::size_t replyBytes) {
  markThisThreadsHeap();
  if (std::max(requestBytes, replyBytes) < kLargeCallBytes) return;
  static std::atomic<int> asked{0};
  trimOnce(asked, [] { ::malloc_trim(0); });
}

}  // namespace quorlin::platform
