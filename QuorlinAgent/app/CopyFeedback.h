#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QuorlinAgent/platform/MainTimer.h"
#include "QuorlinAgent/platform/PropertyObservers.h"

namespace quorlin::app {

// Puts a plain text on the desktop's clipboard in place of what it held (the UI gives QClipboard).
using Pasteboard = std::function<void(const std::string& text)>;

// The state of one Copy button: press() puts the text on the pasteboard and shows "Copied" for
// 2 seconds. Every press starts its own reset and none cancels another, so two presses one
// second apart end "Copied" 2 seconds after the first. Main thread only.
class CopyFeedback {
 public:
  static constexpr std::chrono::seconds kShownFor{2};
  static constexpr const char* kCopied = "copied";

  CopyFeedback(Pasteboard pasteboard, platform::MainTimer timer);

  void press(const std::string& text);
  bool copied() const { return *copied_; }
  // "Copied" while copied(), else `idleLabel`.
  std::string label(const std::string& idleLabel) const { return copied() ? "Copied" : idleLabel; }

  [[nodiscard]] platform::Subscription observe(std::function<void()> handler) {
    return observers_->observe(kCopied, std::move(handler));
  }

 private:
  Pasteboard pasteboard_;
  platform::MainTimer timer_;
  // Shared with the pending resets, so a reset that outlives this object touches nothing freed.
  std::shared_ptr<bool> copied_ = std::make_shared<bool>(false);
  std::shared_ptr<platform::PropertyObservers> observers_ = std::make_shared<platform::PropertyObservers>();
  std::vector<platform::Subscription> resets_;
};

}  // namespace quorlin::app
