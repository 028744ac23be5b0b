#pragma once

namespace quorlin::lumtara {

// How long a periodic job waits before it tries again after a failure: `base` at first, then
// `multiplier` times the previous wait after each failure, never above `cap`, and `base` again
// after a success. A plain value of four doubles: the owner serialises access to it (the push
// triggers touch theirs only on their serial queue).
//
//   PollBackoff backoff(30, 900, 2);
//   schedule(backoff.current());  // 30
//   backoff.backOff();            // next wait 60
//   backoff.reset();              // after a success: 30 again
class PollBackoff {
 public:
  // Requires base > 0, cap >= base and multiplier >= 1 (no NaN); anything else is a programming
  // error, stopped by an assertion in debug builds and clamped into range otherwise.
  PollBackoff(double base, double cap, double multiplier);

  // The wait becomes the smaller of `cap` and `current` times `multiplier`.
  void backOff();
  // The wait becomes `base` again.
  void reset();

  double base() const { return base_; }
  double cap() const { return cap_; }
  double multiplier() const { return multiplier_; }
  // The wait of the next retry, in seconds.
  double current() const { return current_; }

  bool operator==(const PollBackoff&) const = default;

 private:
  double base_;
  double cap_;
  double multiplier_;
  double current_;
};

}  // namespace quorlin::lumtara
