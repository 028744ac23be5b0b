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

// The allocator's own rule raises both thresholds with the largest block freed, at most to these.
// Giving a heap's end back means setting the trim threshold, which turns that rule off; they are
// then set here to its highest, so that a sheet's text and reply are still carved out of the
// worker's heap and used again on its next read. A threshold fixed low instead (a block of 1 MiB
// mapped on its own, or a heap's end given back at every large free) maps and faults every large
// block in again at each read, two to three times as long a read.
constexpr int kMapFrom = 32 * 1024 * 1024;
constexpr int kKeepEndsUpTo = 2 * kMapFrom;

// A small block on the heap of each thread that served a large call. Only a free into a heap
// makes the allocator look at that heap's end, and only the thread that owns a heap allocates
// from it; but a block may be grown and shrunk from any thread, in the heap it lies in, and the
// shrink frees what it cuts off there. Larger than the per-thread caches take, which would keep
// the block off its heap.
constexpr std::size_t kMarkBytes = 2048;
// What the shrink frees: from this size on a free has the allocator trim its heap's end.
constexpr std::size_t kCutBytes = 80 * 1024;

struct HeapMark {
  void* block = nullptr;
  bool threadEnded = false;  // its heap outlives its thread, and may hold what others let go of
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
  if (void* grown = std::realloc(mark.block, kMarkBytes + kCutBytes)) mark.block = grown;
  if (void* shrunk = std::realloc(mark.block, kMarkBytes)) mark.block = shrunk;
}

// Calls `giveBack` with the allocator trimming a heap's end at any free as large as kCutBytes.
// Other threads' frees meanwhile trim their heaps too: it lasts as long as a few frees.
template <typename GiveBack>
void whileEndsAreTrimmed(GiveBack giveBack) {
  ::mallopt(M_MMAP_THRESHOLD, kMapFrom);
  ::mallopt(M_TRIM_THRESHOLD, 0);
  giveBack();
  ::mallopt(M_TRIM_THRESHOLD, kKeepEndsUpTo);
}

void giveBackHeapEnds() {
  auto& all = heapMarks();
  std::lock_guard lock(all.mutex);
  whileEndsAreTrimmed([&] {
    for (auto& mark : all.marks) giveBackHeapEnd(*mark);
  });
  std::erase_if(all.marks, [](const auto& mark) {
    if (!mark->threadEnded) return false;
    std::free(mark->block);
    return true;
  });
}

// Several trims asked for together need one: each walks every heap. One asked for while a trim
// runs is carried out by that trim going round once more, so what the last of a burst freed is
// given back too.
void trimOnce(std::atomic<int>& asked, void (*trim)()) {
  if (asked.fetch_add(1) > 0) return;
  int seen;
  do {
    seen = asked.load();
    trim();
  } while (!asked.compare_exchange_strong(seen, 0));
}

}  // namespace

void releaseMemoryAfter(std::size_t requestBytes, std::size_t replyBytes) {
  if (std::max(requestBytes, replyBytes) < kLargeCallBytes) return;
  releaseFreePages();
}

void releaseFreePages() {
  markThisThreadsHeap();
  static std::atomic<int> asked{0};
  trimOnce(asked, [] { ::malloc_trim(0); });
}

void releaseFreeMemory() {
  markThisThreadsHeap();
  static std::atomic<int> asked{0};
  trimOnce(asked, [] {
    giveBackHeapEnds();
    ::malloc_trim(0);
  });
}

}  // namespace quorlin::platform
