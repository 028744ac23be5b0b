#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

namespace quorlin::platform {

// Hands the memory the heaps hold free back to the system. A call of many megabytes (an import of
// 100,000 items, a sheet read whole) builds documents of millions of small blocks on whichever
// thread ran it, and a burst of small calls leaves each worker's heap as large as the burst made
// it; once freed, the allocator keeps those pages in that thread's heap, so an agent that served
// one such burst stayed at its peak for the rest of the session.
//
// The allocator's thresholds are fixed once, while the process starts and before any thread of its
// own: a block of up to 32 MiB is carved out of its thread's heap (and used again by the next call
// of its size without faulting its pages in), and a heap gives its free end back by itself only
// past 30 MiB. Nothing here changes them later: the allocator reads them unguarded from every
// thread.

// What a thread calls as a piece of work it ran ends (a request worker, a listener's thread once a
// burst of replies has gone): its heap is one releaseFreeMemory gives back, and the agent counts as
// busy until now. `heldBytes`: the largest piece the work is known to have held (its request, its
// reply); from kLargeCallBytes on, the work was a large call, whose heap the hand-back keeps a
// while for the next (see releaseFreeMemory). Any thread; after a thread's first call, a clock
// reading and a store or two.
void workEnded(std::size_t heldBytes = 0);

// When workEnded was last called, on any thread; the clock's epoch if never.
std::chrono::steady_clock::time_point lastWorkEnded();

// All that the heaps hold free: the free pages inside every heap, and the free end of each heap of
// a thread that called workEnded (threads that have ended since included, once). Giving a heap's end
// back means the next call on that thread faults its pages in again, so an owner calls this once
// the agent has been quiet a while, never between the calls of a series. Any thread; one asked for
// while another runs is carried out by that one going round once more.
//
// But for the heaps of the kLargeCallHeapsKept threads that ended the last large calls, within
// kLargeCallHeapsKeptFor of `now`: the next large call runs on one of them (a listener's two loop
// threads take turns at running the calls of a series on one connection; a call handed to the pool
// goes to the worker that went idle last), and would fault in again all that its heap gave back,
// at several times its cost. Those heaps keep all they hold free, the
// pages inside them too; and since the allocator gives back the free pages inside every heap or
// inside none, the other heaps then give back only their free ends. A kept heap's free end is at
// most the threshold past which a heap gives its end back by itself (30 MiB). Returns when every
// kept heap's large call will be that far behind, the time to call again to give back all; nothing
// when it kept none.
std::optional<std::chrono::steady_clock::time_point> releaseFreeMemory(
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// How many heaps, and for how long after their thread's last large call, a hand-back keeps: the
// two a series of large calls takes turns on. Each one more keeps as much again of what a burst of
// them left (some 17 MiB for a sheet of 20,000 items).
inline constexpr std::size_t kLargeCallHeapsKept = 2;
inline constexpr std::chrono::seconds kLargeCallHeapsKeptFor{60};

// What a job that handles large documents off a request's path calls once it has let go of them
// (the import's copy to the web archive, the push's upload): after a large call, what its thread
// freed is given back at once, since nothing tells the job when the agent settles. A small one
// gives back nothing. Any thread.
//
//   platform::releaseMemoryAfter(request.size(), reply.size());
void releaseMemoryAfter(std::size_t requestBytes, std::size_t replyBytes);

// releaseMemoryAfter in the agent, a recorder in tests.
using ReleaseMemory = std::function<void(std::size_t requestBytes, std::size_t replyBytes)>;

// From this size on, of the request or of its reply, a call counts as large: a few hundred times
// an ordinary call, so a trim (milliseconds on a heap of a gigabyte) follows only calls that
// took far longer themselves.
inline constexpr std::size_t kLargeCallBytes = 1024 * 1024;

}  // namespace quorlin::platform
