#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "QuorlinAgent/platform/MemoryRelease.h"
#include "QuorlinAgent/platform/Tasks.h"
#include "support/Gate.h"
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
long anonymousKiB() { return quorlin::testing::processStatusValue("RssAnon").value_or(0); }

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

// Where a test's block is shown to the world, so that the compiler keeps the block and its writes.
char* volatile shownBlock = nullptr;

// Page faults the calling thread has taken so far.
long threadFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// A large call's block (a sheet's text, its reply) is carved out of the worker's heap again on
// the next such call, trim after each call included, rather than mapped afresh and faulted in page
// by page: a sheet read again and again costs its copies, not the system's page faults.
TEST(MemoryReleaseTest, ALargeCallsBlockIsUsedAgainWithoutFaultingItsPagesIn) {
  if (!kSystemAllocator) GTEST_SKIP() << "not the system allocator";
  constexpr std::size_t kSheetBytes = 4'700'000;
  constexpr long kPages = static_cast<long>(kSheetBytes / 4096);
  long faults = 0;
  std::thread([&] {
    auto call = [] {
      auto reply = std::make_unique<char[]>(kSheetBytes);
      std::memset(reply.get(), '"', kSheetBytes);
      shownBlock = reply.get();
      reply.reset();
      releaseMemoryAfter(10, kSheetBytes);
    };
    // The first calls may map and fault the heap in; what matters is every call after them.
    call();
    call();
    const long before = threadFaults();
    for (int i = 0; i < 5; ++i) call();
    faults = threadFaults() - before;
  }).join();
  EXPECT_LT(faults, kPages) << "five calls took " << faults << " faults, a block is " << kPages << " pages";
}

constexpr std::size_t kSheetBytes = 4'700'000;

std::unique_ptr<char[]> sheetSizedBlock() {
  auto made = std::make_unique<char[]>(kSheetBytes);
  std::memset(made.get(), '"', kSheetBytes);
  shownBlock = made.get();
  return made;
}

// A burst of large replies, in a process of its own (the allocator's state is the process's):
// `workers` threads each build a reply of a sheet's size, let go of the sheet's text and hand the
// reply to a connection, as a request worker does; the connections then let go of every reply
// unread, their clients gone, and the agent settles. Exits 0 when the process's anonymous memory
// is back within an eighth of what the burst took.
[[noreturn]] void burstOnManyWorkersThenSettle(int workers, bool workersEnd) {
  // An agent that has served large calls before: the allocator has seen a block this large go.
  sheetSizedBlock().reset();
  const long before = anonymousKiB();
  std::vector<std::unique_ptr<char[]>> replies(workers);
  testing::Gate idleEnds;
  std::latch answered(workers);
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back([&, i] {
      auto text = sheetSizedBlock();
      replies[i] = sheetSizedBlock();
      text.reset();
      releaseMemoryAfter(10, kSheetBytes);
      answered.count_down();
      if (!workersEnd) idleEnds.wait();
    });
  }
  answered.wait();
  if (workersEnd)
    for (auto& thread : threads) thread.join();
  const long held = anonymousKiB() - before;
  replies.clear();
  releaseFreeMemory();
  const long left = anonymousKiB() - before;
  idleEnds.open();
  for (auto& thread : threads)
    if (thread.joinable()) thread.join();
  std::fprintf(stderr, "the burst took %ld KiB; %ld KiB left once settled\n", held, left);
  std::_Exit(held > workers * 4 * 1024 && left < held / 8 ? 0 : 1);
}

// The free end each worker's heap keeps past a large reply is given back once the agent settles,
// whether the worker waits idle for more or has ended.
TEST(MemoryReleaseDeathTest, TheRepliesABurstFreedOnManyWorkersAreHandedBackOnceSettled) {
  if (!kSystemAllocator) GTEST_SKIP() << "not the system allocator";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool workersEnd : {false, true}) {
    SCOPED_TRACE(workersEnd ? "the workers ended" : "the workers wait idle");
    EXPECT_EXIT(burstOnManyWorkersThenSettle(16, workersEnd), ::testing::ExitedWithCode(0), "left once settled");
  }
}

// A share of a burst of small calls: 8 MiB of blocks of a few hundred bytes held at once (the lines
// read, the documents of the calls running side by side), all let go, and the work ended.
void smallCalls() {
  constexpr std::size_t kBlock = 320;
  std::vector<std::unique_ptr<char[]>> held((8u << 20) / kBlock);
  for (auto& block : held) {
    block.reset(new char[kBlock]);
    std::memset(block.get(), 'x', kBlock);
  }
  shownBlock = held.back().get();
  held.clear();
  workEnded();
}

// A burst of small calls, in a process of its own, after the agent has settled once (its heaps
// given back before): `workers` threads each hold what a share of the burst held at its peak (the
// lines read, the documents of the calls running side by side, 8 MiB of blocks of a few hundred
// bytes), let go of all of it and end their work, as the workers of peers that wrote and left do;
// nothing large was ever asked. Exits 0 when the process's anonymous memory is back within an
// eighth of what the burst took once the agent settles again.
[[noreturn]] void smallCallsOnManyWorkersThenSettle(int workers) {
  releaseFreeMemory();
  const long before = anonymousKiB();
  testing::Gate idleEnds;
  std::latch ended(workers);
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back([&] {
      smallCalls();
      ended.count_down();
      idleEnds.wait();
    });
  }
  ended.wait();
  const long held = anonymousKiB() - before;
  releaseFreeMemory();
  const long left = anonymousKiB() - before;
  idleEnds.open();
  for (auto& thread : threads) thread.join();
  std::fprintf(stderr, "the burst held %ld KiB; %ld KiB left once settled\n", held, left);
  std::_Exit(held > workers * 4 * 1024 && left < held / 8 ? 0 : 1);
}

// What each worker's heap holds free after a burst of small calls is given back once the agent
// settles, though no call was large: the heaps of workers that only ran small calls keep their
// free end as any other, and a trim of the pages inside them leaves that end where it is.
TEST(MemoryReleaseDeathTest, WhatABurstOfSmallCallsLeftOnManyWorkersIsHandedBackOnceSettled) {
  if (!kSystemAllocator) GTEST_SKIP() << "not the system allocator";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(smallCallsOnManyWorkersThenSettle(16), ::testing::ExitedWithCode(0), "left once settled");
}

// A large call as a worker makes it: a document of small blocks, one in 64 of which lives on (the
// store's page cache, a document's long-lived pieces) in `survivors`, and a reply of a sheet's size
// built after it; all else let go, and the work ended as a large call.
void largeCall(std::vector<std::unique_ptr<char[]>>& survivors) {
  constexpr std::size_t kBlock = 256;
  std::vector<std::unique_ptr<char[]>> document((8u << 20) / kBlock);
  for (auto& block : document) {
    block.reset(new char[kBlock]);
    block[0] = 1;
  }
  auto reply = sheetSizedBlock();
  for (std::size_t i = 0; i < document.size(); i += 64) survivors.push_back(std::move(document[i]));
  document.clear();
  reply.reset();
  workEnded(kSheetBytes);
}

// Workers in a process of their own: one ran a large call long enough ago that as many large calls
// as a hand-back keeps heaps for came after it on other workers, and one ran only small calls. The
// agent settles, its hand-back coming `sinceLastCall` after the last call; then each worker makes
// its call again, counting its page faults. Exits 0 when the heaps of the last large calls were
// kept (`kept`: a repeat takes next to no fault) and every other heap gave back its free end (a
// repeat faults at least half a reply's pages in), or, without `kept`, when every heap gave it back.
[[noreturn]] void callsOnWorkersThenAHandBack(std::chrono::seconds sinceLastCall, bool kept) {
  constexpr long kReplyPages = static_cast<long>(kSheetBytes / 4096);
  using Call = void (*)(std::vector<std::unique_ptr<char[]>>&);
  std::vector<Call> calls = {largeCall, [](std::vector<std::unique_ptr<char[]>>&) { smallCalls(); }};
  std::vector<bool> keptOnes = {false, false};
  calls.resize(calls.size() + kLargeCallHeapsKept, largeCall);
  keptOnes.resize(calls.size(), kept);
  const int count = static_cast<int>(calls.size());
  std::vector<std::unique_ptr<TaskPool>> workers;
  std::vector<std::vector<std::unique_ptr<char[]>>> survivors(calls.size());
  for (int i = 0; i < count; ++i) {
    workers.push_back(std::make_unique<TaskPool>(1));
    // Twice: the first call of a kind lays its heap out, every one after it reuses that.
    workers.back()->spawn([&, i](std::stop_token) { calls[i](survivors[i]); }).wait();
    workers.back()->spawn([&, i](std::stop_token) { calls[i](survivors[i]); }).wait();
  }
  const auto keptUntil = releaseFreeMemory(std::chrono::steady_clock::now() + sinceLastCall);
  bool expected = keptUntil.has_value() == kept;
  for (int i = 0; i < count; ++i) {
    long faults = 0;
    workers[static_cast<std::size_t>(i)]
        ->spawn([&, i](std::stop_token) {
          const long before = threadFaults();
          calls[i](survivors[i]);
          faults = threadFaults() - before;
        })
        .wait();
    std::fprintf(stderr, "worker %d: %ld faults (%s)\n", i, faults, keptOnes[i] ? "kept" : "given back");
    expected = expected && (keptOnes[i] ? faults < kReplyPages / 8 : faults > kReplyPages / 2);
  }
  std::fprintf(stderr, "as expected: %s\n", expected ? "yes" : "no");
  std::_Exit(expected ? 0 : 1);
}

// The next large call runs on a heap one of the last large calls used (a listener's two loop
// threads take turns at a series, the pool hands the next job to its worker idle the shortest):
// those heaps keep what they hold free, the pages inside them included, while every other heap
// gives back its end; once their calls are a minute behind, every heap gives all back.
TEST(MemoryReleaseDeathTest, TheHeapsOfTheLastLargeCallsKeepWhatTheNextNeedsForAMinute) {
  if (!kSystemAllocator) GTEST_SKIP() << "not the system allocator";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    std::chrono::seconds sinceLastCall;
    bool kept;
  } cases[] = {
      {"the hand-back right after the calls", std::chrono::seconds(0), true},
      {"the hand-back a minute after them", kLargeCallHeapsKeptFor + std::chrono::seconds(1), false},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    EXPECT_EXIT(callsOnWorkersThenAHandBack(each.sinceLastCall, each.kept), ::testing::ExitedWithCode(0),
                "as expected: yes");
  }
}

}  // namespace
}  // namespace quorlin::platform
