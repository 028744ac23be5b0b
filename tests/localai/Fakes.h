/*
 * Test doubles for the localai code: preferences whose answers the test sets in public fields, a
 * provider whose answer the test writes and whose capabilities are checked before every run, and a
 * clock the test moves by hand. The preferences and the provider count their calls in atomics, so
 * a test can check how often it was asked even when calls come from other threads.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "QuorlinAgent/localai/AIError.h"
#include "QuorlinAgent/localai/AIPreferencesProviding.h"
#include "QuorlinAgent/localai/LocalAIProvider.h"
#include "QuorlinAgent/platform/Clock.h"

namespace quorlin::localai::testing {

// Picks and the cloud switch the test sets; counts the questions.
class FakePreferences : public AIPreferencesProviding {
 public:
  // A task with no entry has no preferred provider.
  std::map<AITask, std::string> picks;
  bool cloudFallback = true;
  // Mutable so the const getter can count; each cloudFallbackEnabled call adds one.
  mutable std::atomic<int> fallbackQuestions{0};

  std::optional<std::string> preferredProviderID(AITask task) const override {
    auto pick = picks.find(task);
    if (pick == picks.end()) return std::nullopt;
    return pick->second;
  }
  bool cloudFallbackEnabled() const override {
    ++fallbackQuestions;
    return cloudFallback;
  }
};

// A provider whose run the test writes; by default it answers "<id> answer".
class FakeProvider : public LocalAIProvider {
 public:
  FakeProvider(std::string id, std::set<AICapability> capabilities,
               std::function<AIResult(const AICall&)> answer = nullptr)
      : id_(std::move(id)), capabilities_(std::move(capabilities)), answer_(std::move(answer)) {}

  const std::string& id() const override { return id_; }
  const std::set<AICapability>& capabilities() const override { return capabilities_; }
  AIResult run(const AICall& call) const override {
    // Counted before the check, so a call refused for its task shows in runs too.
    ++runs;
    if (!supports(capabilities_, call.task)) throw AIError::unsupportedTask(call.task);
    if (answer_) return answer_(call);
    // The default answer: text "<id> answer", model "fake", the provider's id and both optional
    // fields empty.
    return AIResult{id_ + " answer", "fake", id_, std::nullopt, std::nullopt};
  }
  mutable std::atomic<int> runs{0};

 private:
  std::string id_;
  std::set<AICapability> capabilities_;
  std::function<AIResult(const AICall&)> answer_;
};

// A clock the test moves by hand.
class ManualClock {
 public:
  platform::Date now() const {
    // The lock lets another thread read the time while the test advances it.
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(std::chrono::microseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }
  platform::Now function() {
    // The function captures this, so it must not outlive the clock.
    return [this] { return now(); };
  }

 private:
  mutable std::mutex mutex_;
  // A fixed start, so each run sees the same times.
  platform::Date now_ = platform::Date(std::chrono::seconds(1'800'000'000));
};

}  // namespace quorlin::localai::testing
