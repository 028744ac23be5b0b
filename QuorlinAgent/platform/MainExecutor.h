#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace quorlin::platform {

// The main thread: view models, the start-up sequence and the bring-up and take-down of the MCP
// surface run here, one job at a time, in the order posted. The desktop build backs it with the
// UI toolkit's event loop; the headless agent and the tests use PlainMainLoop.
class MainExecutor {
 public:
  virtual ~MainExecutor() = default;
  virtual void post(std::function<void()> job) = 0;
  virtual bool isMainThread() const = 0;

  // The executor of this process; PlainMainLoop::install or the UI sets it at start-up.
  static MainExecutor& shared();
  static void setShared(std::shared_ptr<MainExecutor> executor);
};

// A plain loop: run() executes posted jobs on the calling thread until quit().
class PlainMainLoop : public MainExecutor {
 public:
  void post(std::function<void()> job) override;
  bool isMainThread() const override;

  void run();
  // Runs the jobs posted so far and those they post, until none is left or `limit` passes.
  void drain(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));
  void quit();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool quitting_ = false;
  // Written by run() and drain() on the loop's thread, read by isMainThread() on any thread.
  std::atomic<std::thread::id> owner_ = std::this_thread::get_id();
};

}  // namespace quorlin::platform
