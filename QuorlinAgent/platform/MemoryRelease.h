#pragma once

#include <cstddef>
#include <functional>

namespace quorlin::platform {

// Hands the pages the heap holds free back to the system after a large request. A call of many
// megabytes (an import of 100,000 items, a sheet read whole) builds documents of millions of small
// blocks on whichever worker ran it; once they are freed, the allocator keeps their pages in that
// worker's arena for good, so an agent that served one such call stayed at its peak for the rest
// of the session. Trimming after a large call returns them; small calls, nearly all of them, cost
// nothing.
//
//   platform::releaseMemoryAfter(request.size(), reply.size());
//
// Any thread. A trim already under way on another thread is not repeated meanwhile.
void releaseMemoryAfter(std::size_t requestBytes, std::size_t replyBytes);

// What a job that handles large documents off a request's path calls once it has let go of them:
// releaseMemoryAfter in the agent, a recorder in tests.
using ReleaseMemory = std::function<void(std::size_t requestBytes, std::size_t replyBytes)>;

// The same, whatever the size: for an owner that knows a burst of large buffers has just been
// freed (the replies of many connections, say) while more large calls may follow at once. The
// free end of each thread's heap is kept for them, as after releaseMemoryAfter.
void releaseFreePages();

// All that the heaps hold free, the free end of every thread's heap included: for an owner that
// knows the agent has settled after large calls or a burst of large buffers (nothing large for a
// while). A thread's heap keeps its free end, up to twice the largest block the allocator has seen
// freed, whatever the trims above find: a worker that built a reply of some megabytes, or whose
// reply a closing connection let go of, kept those megabytes resident for the rest of the session.
// Here each heap that served a large call gives its end back; the next large call on it faults its
// pages in again, which is why only a settled agent does this. From the first such release on, the
// allocator's thresholds stay at the highest its own rule raises them to (a block of up to 32 MiB
// is carved out of its thread's heap), that rule being turned off by the setting this needs. Any
// thread.
void releaseFreeMemory();

// From this size on, of the request or of its reply, a call counts as large: a few hundred times
// an ordinary call, so a trim (milliseconds on a heap of a gigabyte) follows only calls that
// took far longer themselves.
inline constexpr std::size_t kLargeCallBytes = 1024 * 1024;

}  // namespace quorlin::platform
