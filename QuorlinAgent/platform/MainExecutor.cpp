#include "QuorlinAgent/platform/MainExecutor.h"

namespace quorlin::platform {
namespace {
std::mutex gSharedMutex;
std::shared_ptr<MainExecutor> gShared;
}  // namespace

MainExecutor& MainExecutor::shared() {
  std::lock_guard lock(gSharedMutex);
  if (!gShared) gShared = std::make_shared<PlainMainLoop>();
  return *gShared;
}

void MainExecutor::setShared(std::shared_ptr<MainExecutor> executor) {
  std::lock_guard lock(gSharedMutex);
  gShared = std::move(executor);
}

void PlainMainLoop::post(std::function<void()> job) {
  // Woken under the lock: once the job can be taken, its owner may end the loop (drain() waits
  // for nothing), so the poster must be done with the condition variable by then.
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  wake_.notify_one();
}

bool PlainMainLoop::isMainThread() const { return std::this_thread::get_id() == owner_.load(); }

void PlainMainLoop::run() {
  owner_ = std::this_thread::get_id();
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return quitting_ || !jobs_.empty(); });
    if (quitting_) {
      quitting_ = false;
      return;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

void PlainMainLoop::drain(std::chrono::milliseconds limit) {
  owner_ = std::this_thread::get_id();
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mutex_);
  while (!jobs_.empty() && std::chrono::steady_clock::now() < deadline) {
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

void PlainMainLoop::quit() {
  std::lock_guard lock(mutex_);
  quitting_ = true;
  wake_.notify_one();
}

}  // namespace quorlin::platform
