/*
 * Keeps a bounded, mutex-guarded history of finished AI calls and writes one log line per call.
 * record is the only method that adds entries, snapshot copies them newest first, and clear
 * empties them without logging.
 */
#include "QuorlinAgent/localai/AICallLog.h"

#include <utility>

namespace quorlin::localai {

AICallLog::AICallLog(std::int64_t capacity, platform::LogFunction log)
    : capacity_(capacity < 1 ? 1 : capacity), log_(std::move(log)) {}

std::string AICallLog::line(const AICallRecord& record) {
  std::string text = "localai: " + record.providerID + " task=" + std::string(rawValue(record.task)) +
                     " dur=" + std::to_string(record.durationMs) + "ms " + (record.ok ? "ok" : "err");
  if (record.error) text += " \u2014 " + *record.error;
  return text;
}

void AICallLog::record(const AICallRecord& record) {
  std::lock_guard lock(mutex_);
  entries_.push_back(record);
  while (static_cast<std::int64_t>(entries_.size()) > capacity_) entries_.pop_front();
  // The line is written under the lock to keep lines in record order. A log function that calls
  // back into this log would therefore deadlock on the mutex.
  if (log_) log_(line(record));
}

std::vector<AICallRecord> AICallLog::snapshot() const {
  std::lock_guard lock(mutex_);
  // The reverse iterators build the copy newest first.
  return {entries_.rbegin(), entries_.rend()};
}

void AICallLog::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace quorlin::localai
