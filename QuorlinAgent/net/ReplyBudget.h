#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quorlin::net {

// The replies the agent holds for its peers, for every connection of every listener it is given
// to: those queued and not yet taken, and those being built now. A connection's own bound keeps
// one peer from holding much; the budget keeps many from adding up, whoever reads or not.
//
// A request is let run only when what its reply is reckoned at fits what is left. The reckoning
// is per kind of request (its method and tool, as the protocol names it): the largest reply of
// that kind of late, fading by an eighth with every reply after it, so that large answers hold
// back only their own kind, and a small call is answered while large unread replies fill the
// budget: small ones being built have an allowance of their own beyond it (once queued, a small
// reply counts against the budget like any other, and its connection's own bound holds it). Past the budget, a request
// may still run while nothing else holds more than the budget, kPastBudget at a time, so that a reply larger than the
// whole budget is still built, one or two at a time. A kind never seen is measured by one request at a time. So what is
// held stays within the budget, plus the small allowance, plus kPastBudget replies, plus one reply of each kind not yet
// known. Requests of no named kind ("") are reckoned at the largest reply of late of any kind. Thread-safe.
//
//   auto budget = std::make_shared<ReplyBudget>();   // one for the process, given to each listener
//   ReplyBudget::Reservation taken;
//   if (budget->admit("tools/call gravellion_get_sheet", taken)) { build; budget->hold(reply); ... }
class ReplyBudget {
 public:
  // Some sixteen connections' worth of the per-connection bound: memory for a burst of large
  // replies to clients that take them, while a thousand ordinary replies fit in it.
  static constexpr std::size_t kDefaultBytes = 32 * 1024 * 1024;
  // Once this much was held, the heap is handed back when the hold falls below kTrimBelow: the
  // replies of a burst are freed by whichever threads sent them, and the allocator would keep
  // their pages for the rest of the session.
  static constexpr std::size_t kTrimAfter = 8 * 1024 * 1024;
  static constexpr std::size_t kTrimBelow = 1024 * 1024;
  // A reply being built is held twice at its height: the document's text and the reply around it.
  static constexpr std::size_t kBuildFactor = 2;
  // Requests let run past the budget at once.
  static constexpr std::size_t kPastBudget = 2;
  // Kinds whose size is remembered; past that, new kinds share one reckoning.
  static constexpr std::size_t kKinds = 256;

  // What a request was let run with, until it is settled.
  struct Reservation {
    std::size_t bytes = 0;    // held for its reply while it is built
    bool pastBudget = false;  // one of the kPastBudget
    bool measuring = false;   // its kind's first, being measured
    bool small = false;       // within the small allowance
  };

  explicit ReplyBudget(std::size_t bytes = kDefaultBytes) : limit_(bytes) {}
  ReplyBudget(const ReplyBudget&) = delete;
  ReplyBudget& operator=(const ReplyBudget&) = delete;

  enum class Reach {
    any,           // within the budget, the small allowance, past it, or measured
    withinBudget,  // within the budget itself, its reply's size known
  };
  // Whether a request of `kind` may run now; if so, `taken` holds its share until settled.
  bool admit(std::string_view kind, Reservation& taken, Reach reach = Reach::any);
  // Its reply is queued (held on its own from now on): its reserved bytes go. True as release().
  [[nodiscard]] bool unreserve(Reservation& taken);
  // The request finished, `replied` bytes: what it holds goes and its kind learns its size. True
  // as release().
  [[nodiscard]] bool settle(std::string_view kind, Reservation& taken, std::size_t replied);
  // The request will not run after all (cancelled): what it holds goes. True as release().
  [[nodiscard]] bool giveBack(std::string_view kind, Reservation& taken);

  // `freed` is called (on the thread that frees, under no lock of the budget's callers' but its
  // own: it must only set a flag and wake its owner) whenever budget is freed while some listener
  // waits for it, so that requests parked on one listener run when another's peers take their
  // replies. The id to unwatch with.
  std::size_t watch(std::function<void()> freed);
  void unwatch(std::size_t id);
  // A listener begins (+1) or ends (-1) having requests parked for budget. The first to wait
  // has every watcher told, its own included: budget freed on another listener just before it
  // said so told nobody, and connections that leave replies unread are weighed only while
  // someone waits (see someoneWaits).
  void waiting(int change);
  // Whether some listener has requests parked for budget.
  bool someoneWaits() const { return waiting_.load() > 0; }

  void hold(std::size_t bytes);
  // True once per burst: the hold has fallen below kTrimBelow after passing kTrimAfter, and the
  // caller should release free memory (off any lock).
  [[nodiscard]] bool release(std::size_t bytes);

  std::size_t held() const { return held_.load(); }
  std::size_t limit() const { return limit_; }
  // A reply of a kind reckoned at most this is small; the small ones may hold kSmallAllowance
  // beyond the budget.
  std::size_t smallReply() const { return limit_ / 512; }
  std::size_t smallAllowance() const { return limit_ / 8; }

  // What a reply of `kind` is reckoned at; nothing before one was seen.
  std::optional<std::size_t> replyEstimate(std::string_view kind) const;
  void noteReply(std::string_view kind, std::size_t bytes);

 private:
  std::size_t* estimateLocked(std::string_view kind);
  void endLocked(std::string_view kind, Reservation& taken);
  void tellWatchers();

  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
  std::atomic<bool> trimArmed_{false};
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t, std::less<>> estimates_;
  std::optional<std::size_t> otherKinds_;         // once kKinds are known
  std::size_t pastBudget_ = 0;                    // requests running past the budget
  std::size_t pastReserved_ = 0;                  // their reserved bytes
  std::size_t smallReserved_ = 0;                 // of small replies being built past the budget
  std::set<std::string, std::less<>> measuring_;  // kinds whose first request runs
  std::size_t largest_ = 0;                       // of late, of any kind
  std::atomic<int> waiting_{0};
  std::mutex watchersMutex_;
  std::map<std::size_t, std::function<void()>> watchers_;
  std::size_t nextWatch_ = 1;
};

}  // namespace quorlin::net
