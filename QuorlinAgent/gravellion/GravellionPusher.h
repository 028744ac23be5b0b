#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "QuorlinAgent/gravellion/GravellionPushClient.h"
#include "QuorlinAgent/gravellion/GravellionQueries.h"
#include "QuorlinAgent/platform/Log.h"
#include "QuorlinAgent/platform/MemoryRelease.h"
#include "QuorlinAgent/platform/Tasks.h"

namespace quorlin::gravellion {

// Uploads the signed-in user's changed sheets to the web service, one pass per interval. What it
// remembers lives in the rows: each upload is recorded with the update time read before it
// started, so an edit landing during the upload keeps the row pending; a sheet the server no
// longer has is blocked until edited, never created again.
class GravellionPusher {
 public:
  // The result of one row's push.
  struct Outcome {
    enum class Case { created, updated, failed, skippedNotASheet, skippedSheetDeleted, skippedMalformed };
    Case kind;
    std::int64_t remoteID = 0;  // created, updated
    std::string message;        // failed: the error's description; skippedMalformed: the reason

    static Outcome created(std::int64_t id) { return {Case::created, id, {}}; }
    static Outcome updated(std::int64_t id) { return {Case::updated, id, {}}; }
    static Outcome failed(std::string description) { return {Case::failed, 0, std::move(description)}; }
    static Outcome skippedNotASheet() { return {Case::skippedNotASheet, 0, {}}; }
    static Outcome skippedSheetDeleted() { return {Case::skippedSheetDeleted, 0, {}}; }
    static Outcome skippedMalformed(std::string reason) { return {Case::skippedMalformed, 0, std::move(reason)}; }

    bool operator==(const Outcome&) const = default;
  };

  using CurrentUserID = std::function<std::optional<std::string>()>;
  // Waits between passes; false when cut short by the stop token. platform::sleepFor unless a
  // test gives another.
  using Sleep = std::function<bool(std::chrono::steady_clock::duration, std::stop_token)>;
  // Told the size of each sheet once its push is over, whatever its outcome, and every block
  // the push made (the decoded document, its upload form, the request body) is freed:
  // platform::releaseMemoryAfter unless a test gives another.
  using ReleaseMemory = platform::ReleaseMemory;

  GravellionPusher(GravellionQueries queries, GravellionPushClient client, CurrentUserID currentUserID,
                   platform::LogFunction log, Sleep sleep = platform::sleepFor,
                   ReleaseMemory releaseMemory = platform::releaseMemoryAfter);

  // Starts the push loop in a background task of its own and returns its handle at once. The
  // first pass runs at once; each next one `interval` seconds after the previous ended, until
  // the task is cancelled.
  platform::Task runForever(double interval) const;

  // One pass over the signed-in owner's pending rows, in their order: each row's outcome under
  // its id. Rows not pushed (nothing pending, signed out, read failure) are absent.
  std::map<std::string, Outcome> runOnce() const;

 private:
  void loop(double interval, std::stop_token stop) const;
  Outcome push(const GravellionSheetRow& row) const;
  Outcome blockGoneSheet(const GravellionSheetRow& row, platform::Date snapshot,
                         const GravellionPushClient::SheetGone& gone) const;

  GravellionQueries queries_;
  GravellionPushClient client_;
  CurrentUserID currentUserID_;
  platform::LogFunction log_;
  Sleep sleep_;
  ReleaseMemory releaseMemory_;
};

}  // namespace quorlin::gravellion
