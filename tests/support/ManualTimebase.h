#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "QuorlinAgent/platform/ObserverTable.h"
#include "QuorlinAgent/platform/SerialQueue.h"

namespace quorlin::testing {

// Virtual time for serial queues: it stands still until the test moves it, so a 900-second
// retry falls due at once and no test sleeps. Share it with make_shared.
class ManualTimebase : public platform::Timebase {
 public:
  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  bool isVirtual() const override { return true; }
  platform::Subscription onMove(std::function<void()> moved) override {
    return observers_->add("moved", std::move(moved));
  }

  void advance(std::chrono::steady_clock::duration by) {
    {
      std::lock_guard lock(mutex_);
      now_ += by;
    }
    observers_->deliver("moved");
  }

 private:
  mutable std::mutex mutex_;
  TimePoint now_{};
  std::shared_ptr<platform::ObserverTable> observers_ = std::make_shared<platform::ObserverTable>();
};

}  // namespace quorlin::testing
