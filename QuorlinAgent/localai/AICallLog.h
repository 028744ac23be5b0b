#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/localai/AITask.h"
#include "QuorlinAgent/platform/Clock.h"
#include "QuorlinAgent/platform/Log.h"

namespace quorlin::localai {

// One finished AI call.
struct AICallRecord {
  // Just after the call ended.
  platform::Date timestamp;
  std::string providerID;
  AITask task = AITask::generate;
  // How long the provider took, in whole milliseconds (negative when the clock went back).
  std::int64_t durationMs = 0;
  bool ok = false;
  // The failure's textual form.
  std::optional<std::string> error;

  bool operator==(const AICallRecord&) const = default;
};

// The last few AI calls the registry ran, newest kept, and one diagnostic line per call.
// Thread-safe: records enter in the order record() is called, and their lines are written in
// that same order (the line is written under the lock, so two records never swap lines).
//
//   AICallLog log(10, platform::shellLogFunction());
//   log.record({now, "cloud_fallback", AITask::vision, 1532, true, std::nullopt});
//   // "localai: cloud_fallback task=vision dur=1532ms ok"
class AICallLog {
 public:
  // A capacity below 1 keeps one record.
  AICallLog(std::int64_t capacity, platform::LogFunction log);

  // Keeps the record (dropping the oldest beyond the capacity) and writes its line.
  void record(const AICallRecord& record);
  // The kept records, newest first.
  std::vector<AICallRecord> snapshot() const;
  // Drops every record; writes nothing.
  void clear();
  std::int64_t capacity() const { return capacity_; }

  // "localai: <provider> task=<task> dur=<ms>ms ok|err", then " — <error>" when an error text
  // is present.
  static std::string line(const AICallRecord& record);

 private:
  const std::int64_t capacity_;
  const platform::LogFunction log_;
  mutable std::mutex mutex_;
  std::deque<AICallRecord> entries_;
};

}  // namespace quorlin::localai
