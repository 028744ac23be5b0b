#pragma once

#include <atomic>
#include <chrono>
#include <optional>

namespace quorlin::platform {

// When the heaps are to give back what they hold free (releaseFreeMemory): once no work has ended
// anywhere in the agent for `settled`, so that the calls of a series keep what their heaps hold
// between them; and at the latest `atLatest` after the first work that ended since the last
// hand-back, whatever runs meanwhile, so that a client calling every few seconds (a status poll, a
// host's keep-alive ping, a second agent) does not keep a burst's memory for as long as it calls.
// Work arms it; a hand-back taken disarms it until work ends again.
//
// Thread-safe: workEnded from any thread (one atomic load once armed); dueAt, take and again from
// its owner's thread (a listener's loop), which gives the times.
//
//   if (schedule.workEnded(now)) loop.wake();             // any thread, as work ends
//   if (schedule.take(now, lastWorkEnded()))               // the loop, each round
//     if (auto kept = releaseFreeMemory()) schedule.again(*kept);
//   auto next = schedule.dueAt(lastWorkEnded());          // the loop's next look
class HandBackSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  // The agent's: quiet for ten seconds, or a minute after a burst's first work at the latest.
  static constexpr Clock::duration kSettled = std::chrono::seconds(10);
  static constexpr Clock::duration kAtLatest = std::chrono::seconds(60);

  explicit HandBackSchedule(Clock::duration settled = kSettled, Clock::duration atLatest = kAtLatest);

  // Work ended at `now`. True for the first work since the last hand-back (or ever): the owner is
  // to look at dueAt again.
  bool workEnded(Clock::time_point now);
  // When the hand-back comes due, work having last ended anywhere at `lastWork`; nothing while no
  // work ended since the last hand-back.
  std::optional<Clock::time_point> dueAt(Clock::time_point lastWork) const;
  // Whether the hand-back is due at `now`; if so it is taken: work that ends from now on arms the
  // schedule again, while the owner hands back what the work before it left.
  bool take(Clock::time_point now, Clock::time_point lastWork);
  // After a hand-back that kept some heaps for the next call (releaseFreeMemory): the hand-back
  // comes due again at `at` at the latest, whether work ends meanwhile or not, to give them back.
  void again(Clock::time_point at);

 private:
  const Clock::duration settled_;
  const Clock::duration atLatest_;
  // When the first work since the last hand-back ended, in the clock's ticks; 0 while none has.
  std::atomic<Clock::rep> armedAt_{0};
  // The owner's: when a hand-back is due again for what the last one kept.
  std::optional<Clock::time_point> again_;
};

}  // namespace quorlin::platform
