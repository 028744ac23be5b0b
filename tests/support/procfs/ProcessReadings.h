#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string_view>

// What the tests and the benchmarks read of a process in /proc, written once: its processor time
// and the values of its status. A process may exit, or be reaped and its number taken by
// another, between two readings; each reading says what it found and never throws. Any thread.
//
//   auto before = processorTime(agent.pid());
//   ...
//   auto used = processorTime(agent.pid()).value_or(0ms) - before.value_or(0ms);
//   long residentKiB = processStatusValue("VmRSS").value_or(0);
namespace quorlin::testing {

// The processor time `pid` has used so far, user and system, its threads together, to the
// kernel's tick. A process that has exited and is not reaped yet still shows all it used; nothing
// once /proc no longer holds it (reaped, or never there).
std::optional<std::chrono::milliseconds> processorTime(pid_t pid);

// The page faults `pid` has taken so far that needed no reading from disk (a page of its heap
// touched afresh, say), its threads together; nothing once /proc no longer holds it.
std::optional<long> minorPageFaults(pid_t pid);

// One value of /proc/<pid>/status ("VmRSS", "VmHWM", "RssFile", "Threads") as its number, in
// kibibytes for the memory values. Nothing once the process is gone, nor for a line it does not
// have: a process that has exited and is not reaped yet has no memory lines left.
std::optional<long> processStatusValue(pid_t pid, std::string_view key);
// The same of this process.
std::optional<long> processStatusValue(std::string_view key);

}  // namespace quorlin::testing
