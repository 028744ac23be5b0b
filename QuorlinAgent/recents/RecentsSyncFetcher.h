#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "QuorlinAgent/platform/Clock.h"
#include "QuorlinAgent/platform/HttpClient.h"
#include "QuorlinAgent/platform/Log.h"
#include "QuorlinAgent/platform/Tasks.h"
#include "QuorlinAgent/recents/RecentsQueries.h"

namespace quorlin::recents {

// Fills the table recents from the two products' web lists: the user's Gravellion sheets, then
// the user's Lumtara projects, every interval while someone is signed in. Each listed item is
// recorded as a recent item of the user at its listed update time, and its title and time are
// merged into the product's own table (a stub row for an item never seen here). Failures go to
// the diagnostic log only.
//
// Thread-safe and without mutable state: a one-shot pass and a loop cycle may overlap.
class RecentsSyncFetcher : public std::enable_shared_from_this<RecentsSyncFetcher> {
 public:
  // One GET of the URL; the reply body of a 2xx answer, else throws.
  using Runner = std::function<std::string(const std::string& url)>;
  // A product table's merge of one listed item (id, owner, title, listed time): whether the
  // table changed. Given by the owner so that the recents stay apart from the products.
  using Merge = std::function<bool(const std::string& id, const std::string& ownerID, const std::string& title,
                                   platform::Date remoteUpdatedAt)>;
  using CurrentUserID = std::function<std::optional<std::string>()>;
  // Waits between passes; false when cut short by the stop token.
  using Sleep = std::function<bool(std::chrono::steady_clock::duration, std::stop_token)>;

  struct ListedSheet {
    std::string id;
    std::optional<std::string> title;  // "name", else "title", else "listName"
    std::string updatedAt;
  };
  struct ListedProject {
    std::string id;
    std::optional<std::string> name;
    std::string updatedAt;
  };

  // `gravellionMerge` or `lumtaraMerge` empty: that product's items are only recorded as
  // recents. `bearer` is kept for the owner; no step calls it (the runner carries the token).
  RecentsSyncFetcher(RecentsQueries recents, Merge gravellionMerge, Merge lumtaraMerge, CurrentUserID currentUserID,
                     platform::BearerFunction bearer, Runner runner, std::string gravellionBase,
                     std::string lumtaraBase, platform::LogFunction log, Sleep sleep = platform::sleepFor);

  // The first pass at once, then one every `interval` seconds, until the task is cancelled.
  // The task holds the fetcher weakly: a cycle whose fetcher is gone only sleeps.
  platform::Task runLoop(double interval);

  // One pass: "RecentsSyncFetcher: signed out — skip" when nobody is signed in, else the sheets,
  // then the projects, whatever the first gave.
  void pullOnce() const;
  // One product each, for the user; never throw. A failure is one line, "RecentsSyncFetcher:
  // <product> pull failed <description>", and ends that product's pass; the writes already made
  // stay. When the signed-in user is no longer `userID` once the reply is in, the reply may be
  // another account's: nothing is written.
  void pullGravellion(const std::string& userID) const;
  void pullLumtara(const std::string& userID) const;

  // The list documents; they throw platform::Error (domain "RecentsSyncFetcher") naming what
  // does not decode.
  static std::vector<ListedSheet> decodeGravellionList(std::string_view body);
  static std::vector<ListedProject> decodeLumtaraList(std::string_view body);
  // An internet date-time with fractional seconds, else without them; nothing otherwise.
  static std::optional<platform::Date> parseDate(std::string_view text);

  // GET with a 60 s time-out, "Authorization: Bearer <token>" only when `bearer` gives one; the
  // body of a 2xx answer, else Error(platform::kHttpErrorDomain, 1011, "bad server response"); transport errors pass
  // through.
  static Runner defaultRunner(platform::SendFunction send, platform::BearerFunction bearer);

 private:
  struct Item {
    std::string id;
    std::string title;
    std::string updatedAt;
  };
  void pull(const std::string& userID, const char* product, const char* path,
            const std::function<std::vector<Item>(std::string_view)>& decode, const Merge& merge) const;

  RecentsQueries recents_;
  Merge gravellionMerge_;
  Merge lumtaraMerge_;
  CurrentUserID currentUserID_;
  platform::BearerFunction bearer_;
  Runner runner_;
  std::string gravellionBase_;
  std::string lumtaraBase_;
  platform::LogFunction log_;
  Sleep sleep_;
};

}  // namespace quorlin::recents
