#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "QuorlinAgent/platform/MemoryRelease.h"
#include "support/procfs/ProcessReadings.h"

namespace quorlin::platform {
namespace {

// The sanitizers bring allocators of their own, which keep freed memory their own way.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSystemAllocator = false;
#elif defined(__has_feature)
constexpr bool kSystemAllocator = !__has_feature(address_sanitizer) && !__has_feature(thread_sanitizer);
#else
constexpr bool kSystemAllocator = true;
#endif

long residentKiB() { return quorlin::testing::processStatusValue("VmRSS").value_or(0); }

// A large call's leftovers: 128 MiB of small blocks made on a worker and freed, but for one in
// every 256 that lives on, as a document's long-lived pieces do, so the pages between them stay
// with the worker's arena.
std::vector<std::unique_ptr<char[]>> leaveALargeCallsBlocks() {
  constexpr std::size_t kBlock = 256;
  constexpr std::size_t kBlocks = (128u << 20) / kBlock;
  std::vector<std::unique_ptr<char[]>> survivors;
  std::thread([&] {
    std::vector<std::unique_ptr<char[]>> blocks(kBlocks);
    for (auto& block : blocks) {
      block.reset(new char[kBlock]);
      block[0] = 1;
    }
    for (std::size_t i = 0; i < kBlocks; i += 256) survivors.push_back(std::move(blocks[i]));
  }).join();
  return survivors;
}

TEST(MemoryReleaseTest, ALargeCallGivesBackWhatItFreedAndASmallOneLeavesTheHeapAsItIs) {
  if (!kSystemAllocator) GTEST_SKIP() << "not the system allocator";
  const long before = residentKiB();
  auto survivors = leaveALargeCallsBlocks();
  const long held = residentKiB() - before;
  ASSERT_GT(held, 64 * 1024) << "the allocator gave the pages back by itself";

  releaseMemoryAfter(kLargeCallBytes - 1, kLargeCallBytes - 1);
  EXPECT_GT(residentKiB() - before, held * 3 / 4) << "a small call trimmed the heap";

  releaseMemoryAfter(10, kLargeCallBytes);
  EXPECT_LT(residentKiB() - before, held / 4) << "held " << held << " KiB";
}

// A block of a large call's size (a sheet's text, its reply) goes back to the system as it is
// freed, with no trim, even once a larger one was freed before it: the allocator used to raise its
// threshold to that one, and keep every later block below it in the heap.
TEST(MemoryReleaseTest, ABlockOfALargeCallsSizeIsHandedBackAsItIsFreed) {
  if (!kSystemAllocator) GTEST_SKIP() << "not the system allocator";
  std::make_unique<char[]>(std::size_t{24} << 20).reset();
  const long before = residentKiB();
  std::make_unique<char[]>(std::size_t{8} << 20).reset();
  EXPECT_LT(residentKiB() - before, 1024);
}

}  // namespace
}  // namespace quorlin::platform
