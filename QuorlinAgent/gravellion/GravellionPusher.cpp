#include "QuorlinAgent/gravellion/GravellionPusher.h"

#include <cmath>

#include "QuorlinAgent/gravellion/GravellionUploadForm.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/store/SnapshotCodec.h"

namespace quorlin::gravellion {
namespace {

constexpr const char* kPrefix = "GravellionPusher: ";

std::string quoted(const std::string& title) { return "\"" + title + "\""; }

std::chrono::steady_clock::duration intervalDuration(double seconds) {
  // Truncated to whole nanoseconds; a bad interval is no pause rather than undefined behaviour.
  if (!std::isfinite(seconds) || seconds <= 0) return std::chrono::steady_clock::duration::zero();
  constexpr double kLongest = 1e9 * 60 * 60 * 24 * 365 * 100;
  double nanoseconds = std::min(seconds * 1e9, kLongest);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds)));
}

std::string wholeSeconds(double seconds) {
  if (!std::isfinite(seconds)) return "0";
  return std::to_string(static_cast<long long>(std::trunc(std::clamp(seconds, -9.2e18, 9.2e18))));
}

}  // namespace

GravellionPusher::GravellionPusher(GravellionQueries queries, GravellionPushClient client, CurrentUserID currentUserID,
                                   platform::LogFunction log, Sleep sleep, ReleaseMemory releaseMemory)
    : queries_(std::move(queries)),
      client_(std::move(client)),
      currentUserID_(std::move(currentUserID)),
      log_(std::move(log)),
      sleep_(std::move(sleep)),
      releaseMemory_(std::move(releaseMemory)) {}

platform::Task GravellionPusher::runForever(double interval) const {
  // The task holds its own copy: the loop outlives whatever built it.
  GravellionPusher pusher = *this;
  return platform::TaskPool::shared().spawnDetached(
      [pusher = std::move(pusher), interval](std::stop_token stop) { pusher.loop(interval, stop); });
}

void GravellionPusher::loop(double interval, std::stop_token stop) const {
  log_(std::string(kPrefix) + "push loop started (every " + wholeSeconds(interval) + "s)");
  auto pause = intervalDuration(interval);
  while (!stop.stop_requested()) {
    runOnce();
    sleep_(pause, stop);
  }
}

std::map<std::string, GravellionPusher::Outcome> GravellionPusher::runOnce() const {
  std::map<std::string, Outcome> outcomes;
  std::optional<std::string> ownerID = currentUserID_ ? currentUserID_() : std::nullopt;
  if (!ownerID) {
    log_(std::string(kPrefix) + "signed out — skip");
    return outcomes;
  }
  // The queue holds no sheet's text: each is read when its turn comes and let go after its push,
  // so a pass holds one sheet however many wait (a day of edits offline can be gigabytes).
  std::vector<GravellionSheetRow> queue;
  try {
    queue = queries_.pendingPushQueue(*ownerID);
  } catch (...) {
    log_(std::string(kPrefix) + "queue read failed " + platform::describe(std::current_exception()));
    return outcomes;
  }
  if (queue.empty()) return outcomes;
  log_(std::string(kPrefix) + std::to_string(queue.size()) + " sheet(s) pending");
  for (const auto& queued : queue) {
    Outcome outcome = Outcome::failed("");
    std::size_t sheetBytes = 0;
    try {
      // Taken away or uploaded since the queue was read: nothing to send.
      std::optional<GravellionSheetRow> row = queries_.get(queued.id);
      if (!row || row->ownerID != *ownerID || !row->isEdited() || row->isPushBlocked()) continue;
      sheetBytes = row->data.size();
      outcome = push(*row);
    } catch (...) {
      std::string description = platform::describe(std::current_exception());
      log_(std::string(kPrefix) + queued.id + " failed — " + description);
      outcome = Outcome::failed(description);
    }
    outcomes.insert_or_assign(queued.id, std::move(outcome));
    // A sheet of 100,000 items decodes, converts and is written out as millions of small blocks
    // on this worker; freed, they stay with its arena for the rest of the session unless handed
    // back, as after a large tool call. Its text is gone with the row by now.
    if (releaseMemory_) releaseMemory_(sheetBytes, 0);
  }
  return outcomes;
}

GravellionPusher::Outcome GravellionPusher::push(const GravellionSheetRow& row) const {
  // Recorded as the upload's time, so an edit made while the upload is in flight stays pending.
  const platform::Date snapshot = row.updatedAt;
  Json document = store::SnapshotCodec::decode(row.data);
  auto categories = document.find("categories");
  if (categories == document.end() || !categories->is_array()) {
    log_(std::string(kPrefix) + row.id + " is a metadata stub, not a sheet — skipping");
    return Outcome::skippedNotASheet();
  }
  if (auto refusal = GravellionSheetPayload::uploadRefusal(document)) {
    log_(std::string(kPrefix) + row.id + " " + quoted(row.title) + " — " + *refusal +
         ", not uploading it over the web copy — skipping");
    return Outcome::skippedMalformed(*refusal);
  }
  Json upload = GravellionSheetPayload::webData(std::move(document));

  if (!row.remoteID) {
    std::int64_t remoteID = 0;
    try {
      remoteID = client_.create(row.title, std::move(upload));
    } catch (const GravellionPushClient::CreateWithoutSheetID&) {
      // The server may well have made the sheet; creating it again every pass would fill the
      // user's list with copies. Blocked until the next edit; the failure is still reported.
      // Should the block not be written, the row stays pending as after any failed create.
      try {
        queries_.markPushBlocked(row.id, snapshot);
      } catch (const std::exception&) {
      }
      throw;
    }
    queries_.markPushed(row.id, remoteID, snapshot);
    log_(std::string(kPrefix) + "created " + row.id + " " + quoted(row.title) + " → sheet " + std::to_string(remoteID));
    return Outcome::created(remoteID);
  }

  const std::int64_t remoteID = *row.remoteID;
  try {
    client_.update(remoteID, row.title, std::move(upload));
  } catch (const GravellionPushClient::SheetGone& gone) {
    return blockGoneSheet(row, snapshot, gone);
  }
  queries_.markPushed(row.id, remoteID, snapshot);
  log_(std::string(kPrefix) + "updated " + row.id + " " + quoted(row.title) + " → sheet " + std::to_string(remoteID));
  return Outcome::updated(remoteID);
}

GravellionPusher::Outcome GravellionPusher::blockGoneSheet(const GravellionSheetRow& row, platform::Date snapshot,
                                                           const GravellionPushClient::SheetGone& gone) const {
  queries_.markPushBlocked(row.id, snapshot);
  log_(std::string(kPrefix) + row.id + " " + quoted(row.title) + " — " + gone.what() +
       ", not resurrecting, and not asking again until it's edited");
  return Outcome::skippedSheetDeleted();
}

}  // namespace quorlin::gravellion
