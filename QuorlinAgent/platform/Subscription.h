#pragma once

#include <functional>
#include <utility>

namespace quorlin::platform {

// One registration with a notification centre, ended by destruction or reset(). After reset()
// returns no new call of the handler starts; a call already running on another thread may
// still finish. Safe while the centre is posting on other threads. Move-only.
class Subscription {
 public:
  Subscription() = default;
  // `cancel` ends the registration; it runs once, at reset() or destruction.
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  ~Subscription() { reset(); }

  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  void reset() {
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
  }
  bool active() const { return static_cast<bool>(cancel_); }

 private:
  std::function<void()> cancel_;
};

}  // namespace quorlin::platform
