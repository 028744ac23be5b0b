/*
 * Handles a Copy press: the text goes to the pasteboard, a shared flag turns on, and a timer turns
 * it off again through weak references.
 */
#include "QuorlinAgent/app/CopyFeedback.h"

namespace quorlin::app {

CopyFeedback::CopyFeedback(Pasteboard pasteboard, platform::MainTimer timer)
    : pasteboard_(std::move(pasteboard)), timer_(std::move(timer)) {}

void CopyFeedback::press(const std::string& text) {
  if (pasteboard_) pasteboard_(text);
  bool wasCopied = *copied_;
  *copied_ = true;
  // Observers hear only the change from off to on; a press while already copied stays silent.
  if (!wasCopied) observers_->changed(kCopied);
  std::erase_if(resets_, [](const platform::Subscription& reset) { return !reset.active(); });
  std::weak_ptr<bool> weakCopied = copied_;
  std::weak_ptr<platform::PropertyObservers> weakObservers = observers_;
  resets_.push_back(timer_(kShownFor, [weakCopied, weakObservers] {
    auto copied = weakCopied.lock();
    auto observers = weakObservers.lock();
    // A later reset that finds the flag already off does nothing, so observers hear one change per
    // off.
    if (!copied || !observers || !*copied) return;
    *copied = false;
    observers->changed(kCopied);
  }));
}

}  // namespace quorlin::app
