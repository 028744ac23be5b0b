#pragma once

#include <functional>

#include "QuorlinAgent/platform/MainExecutor.h"

namespace quorlin::ui {

// The main thread backed by Qt's event loop: a posted job runs as a queued call on the
// application object, after the events already waiting. Needs a QCoreApplication; any thread may
// post.
class QtMainExecutor : public platform::MainExecutor {
 public:
  void post(std::function<void()> job) override;
  bool isMainThread() const override;
};

}  // namespace quorlin::ui
