/*
 * Tests RecentsSyncFetcher. It pulls a signed-in user's sheets list and then the projects list,
 * decodes each, touches a recents row for every item with a usable date, and hands id, owner,
 * title and date to a per-app merge callback. The fixture replaces the network with a runner that
 * records each URL, calls an optional hook and answers from a map of canned bodies; a URL without
 * a body throws an HTTP error. Tests cover title fallback, date parsing and range, whole-list
 * rejection on a decoding error, failures kept to one app, sign-out, an account switch during a
 * pass, the default HTTP runner and the timed loop.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/HttpClient.h"
#include "QuorlinAgent/platform/StoreDate.h"
#include "QuorlinAgent/recents/RecentsSyncFetcher.h"
#include "recents/RecentsStoreFixture.h"
#include "support/Patience.h"

using namespace quorlin::recents;
using namespace quorlin::recents::testing;
using quorlin::platform::Date;

namespace {

// The fetcher must build exactly these URLs from the bases given in fetcher(); any difference
// misses the reply map and fails that request.
constexpr const char* kSheets = "https://gravellion.test/api/user/sheets";
constexpr const char* kProjects = "https://lumtara.test/api/v1/projects";

class RecentsSyncFetcherTest : public RecentsStoreFixture {
 protected:
  using Merged = std::tuple<std::string, std::string, std::string, Date>;

  std::shared_ptr<RecentsSyncFetcher> fetcher() {
    // Each merge appends its arguments and returns true; the vectors are captured by reference and
    // are fixture members, so they outlive every fetcher a test makes.
    auto merge = [](std::vector<Merged>& into) {
      return [&into](const std::string& id, const std::string& owner, const std::string& title, Date at) {
        into.emplace_back(id, owner, title, at);
        return true;
      };
    };
    return std::make_shared<RecentsSyncFetcher>(
        recents, merge(sheetMerges), merge(projectMerges), [this] { return user; }, nullptr,
        [this](const std::string& url) {
          requests.push_back(url);
          if (onRequest) onRequest(url);
          auto reply = replies.find(url);
          // This message is what the failure log lines later quote.
          if (reply == replies.end())
            throw quorlin::platform::Error(quorlin::platform::kHttpErrorDomain, 1011, "bad server response");
          return reply->second;
        },
        "https://gravellion.test", "https://lumtara.test//", [this](const std::string& line) { log.push_back(line); });
  }
  std::vector<std::string> rows(const char* app) {
    std::vector<std::string> found;
    // A limit of -1 lists every row, and sorting makes the comparison independent of openedAt
    // order.
    for (const auto& row : recents.list("u1", -1))
      if (row.app == app) found.push_back(row.entityID + "@" + quorlin::platform::formatStoreDate(row.openedAt));
    std::sort(found.begin(), found.end());
    return found;
  }

  std::optional<std::string> user = "u1";
  std::map<std::string, std::string> replies;
  std::function<void(const std::string&)> onRequest;
  std::vector<std::string> requests;
  std::vector<std::string> log;
  std::vector<Merged> sheetMerges;
  std::vector<Merged> projectMerges;
};

TEST_F(RecentsSyncFetcherTest, APassPullsSheetsThenProjectsAndMergesTitles) {
  replies[kSheets] = R"({"sheets": [
      {"id": 42, "name": "A", "title": "B", "listName": "C", "updatedAt": "2025-01-31T09:08:07.250Z"},
      {"id": "s2", "listName": "C", "updatedAt": "2025-01-31T09:08:07Z", "extra": [1]},
      {"id": "s3", "name": null, "title": null, "updatedAt": "2025-01-30T00:00:00+02:00"},
      {"id": "s4", "name": "", "title": "B", "updatedAt": "2025-01-31"}]})";
  replies[kProjects] = R"({"projects": [
      {"id": "3F2504E0-4F89-11D3-9A0C-0305E82C3301", "name": "Blocking", "updatedAt": "2025-02-01T00:00:00Z"},
      {"id": "p2", "updatedAt": "2025-02-02T00:00:00.5Z"}]})";
  fetcher()->pullOnce();

  EXPECT_EQ(requests, (std::vector<std::string>{kSheets, kProjects}));
  // Times are stored in UTC to the millisecond. The integer id 42 becomes the text 42, a missing
  // fraction becomes .000, and a +02:00 offset at midnight moves s3 to 22:00 on the previous day.
  EXPECT_EQ(rows("gravellion"), (std::vector<std::string>{"42@2025-01-31 09:08:07.250", "s2@2025-01-31 09:08:07.000",
                                                          "s3@2025-01-29 22:00:00.000"}));
  EXPECT_EQ(rows("lumtara"), (std::vector<std::string>{"3F2504E0-4F89-11D3-9A0C-0305E82C3301@2025-02-01 00:00:00.000",
                                                       "p2@2025-02-02 00:00:00.500"}));
  std::vector<std::string> titles;
  for (const auto& [id, owner, title, at] : sheetMerges) {
    EXPECT_EQ(owner, "u1");
    titles.push_back(id + "=" + title);
  }
  // Sheet titles fall back in order. Name wins over title and listName, listName serves when name
  // and title are absent, and the id when name and title are null and listName is missing. s4 is
  // absent because its date has no time part.
  EXPECT_EQ(titles, (std::vector<std::string>{"42=A", "s2=C", "s3=s3"}));
  ASSERT_EQ(projectMerges.size(), 2u);
  EXPECT_EQ(std::get<2>(projectMerges[0]), "Blocking");
  // A project without a name takes its id as the title.
  EXPECT_EQ(std::get<2>(projectMerges[1]), "p2");
  EXPECT_EQ(log, std::vector<std::string>{
                     "RecentsSyncFetcher: gravellion s4 has an unreadable updatedAt \"2025-01-31\" — skipped"});
  // One notification per recorded item.
  EXPECT_EQ(notifications().size(), 5u);
}

TEST_F(RecentsSyncFetcherTest, ADateOutsideWhatADateHoldsIsSkippedAndStoresNothing) {
  // Read as they stand, these wrap round: 9999 became 1816 and 1600 became 2184, an old item
  // on top of every list.
  replies[kSheets] = R"({"sheets": [
      {"id": "far", "name": "Far", "updatedAt": "9999-12-31T23:59:59Z"},
      {"id": "old", "name": "Old", "updatedAt": "1600-01-01T00:00:00Z"},
      {"id": "edge", "name": "Edge", "updatedAt": "2262-04-11T23:47:16.854775808Z"},
      {"id": "ok", "name": "Ok", "updatedAt": "2025-01-31T09:08:07Z"}]})";
  replies[kProjects] = R"({"projects": [
      {"id": "past", "updatedAt": "1677-09-21T00:30:00+01:00"},
      {"id": "last", "updatedAt": "2262-04-11T23:47:16.854Z"}]})";
  fetcher()->pullOnce();

  // Only items with dates in range are stored; a skipped item is neither touched nor merged.
  EXPECT_EQ(rows("gravellion"), std::vector<std::string>{"ok@2025-01-31 09:08:07.000"});
  // last, at millisecond precision, is kept, while edge, the same second with nine fraction
  // digits, is rejected, so the accepted range ends between them; past is rejected at the low end.
  EXPECT_EQ(rows("lumtara"), std::vector<std::string>{"last@2262-04-11 23:47:16.854"});
  ASSERT_EQ(sheetMerges.size(), 1u);
  EXPECT_EQ(std::get<0>(sheetMerges[0]), "ok");
  ASSERT_EQ(projectMerges.size(), 1u);
  EXPECT_EQ(std::get<0>(projectMerges[0]), "last");
  // Each skip logs one line quoting the raw text, sheets in list order before projects.
  EXPECT_EQ(log,
            (std::vector<std::string>{
                "RecentsSyncFetcher: gravellion far has an unreadable updatedAt \"9999-12-31T23:59:59Z\" — skipped",
                "RecentsSyncFetcher: gravellion old has an unreadable updatedAt \"1600-01-01T00:00:00Z\" — skipped",
                "RecentsSyncFetcher: gravellion edge has an unreadable updatedAt "
                "\"2262-04-11T23:47:16.854775808Z\" — skipped",
                "RecentsSyncFetcher: lumtara past has an unreadable updatedAt \"1677-09-21T00:30:00+01:00\" — skipped",
            }));
}

TEST_F(RecentsSyncFetcherTest, AListThatDoesNotDecodeFailsOnlyItsProductBeforeAnyWrite) {
  // In several cases this good sheet comes before the bad one; since no gravellion row appears
  // afterwards, the whole list is decoded before anything is written.
  const std::string goodSheet = R"({"id": "ok", "updatedAt": "2025-01-31T09:08:07Z"})";
  struct Case {
    const char* name;
    std::string body;
    const char* reason;
  };
  // Every case gives one log line with its reason and no gravellion rows, while the projects pass
  // still stores its item. The listName case shows listName is type-checked even when name already
  // supplies the title.
  const Case cases[] = {
      {"not JSON", "<html>", "the list is not JSON"},
      {"no sheets", R"({"items": []})", "\"sheets\" is missing or no array"},
      {"float id", R"({"sheets": [)" + goodSheet + R"(, {"id": 4.5, "updatedAt": "2025-01-31T09:08:07Z"}]})",
       "id is neither String nor Int"},
      {"null id", R"({"sheets": [)" + goodSheet + R"(, {"id": null, "updatedAt": "2025-01-31T09:08:07Z"}]})",
       "id is neither String nor Int"},
      {"numeric title",
       R"({"sheets": [)" + goodSheet + R"(, {"id": "x", "title": 3, "updatedAt": "2025-01-31T09:08:07Z"}]})",
       "\"title\" is neither text nor null"},
      {"listName object after a name",
       R"({"sheets": [{"id": "x", "name": "N", "listName": {}, "updatedAt": "2025-01-31T09:08:07Z"}]})",
       "\"listName\" is neither text nor null"},
      {"numeric updatedAt", R"({"sheets": [{"id": "x", "updatedAt": 17}]})", "\"updatedAt\" is missing or no text"},
  };
  replies[kProjects] = R"({"projects": [{"id": "p", "updatedAt": "2025-02-01T00:00:00Z"}]})";
  for (const auto& c : cases) {
    log.clear();
    replies[kSheets] = c.body;
    fetcher()->pullOnce();
    EXPECT_TRUE(rows("gravellion").empty()) << c.name;
    EXPECT_EQ(log, std::vector<std::string>{std::string("RecentsSyncFetcher: gravellion pull failed ") + c.reason})
        << c.name;
    // Each pass touches the same project, so the count stays at one across iterations.
    EXPECT_EQ(rows("lumtara").size(), 1u) << c.name;
  }
  replies[kSheets] = R"({"sheets": []})";
  // Projects refuse an integer id that sheets accept, and a top-level array fails to decode;
  // either way only the lumtara pass fails.
  for (const char* body : {R"({"projects": [{"id": 7, "updatedAt": "2025-02-01T00:00:00Z"}]})", R"([])"}) {
    log.clear();
    replies[kProjects] = body;
    fetcher()->pullOnce();
    ASSERT_EQ(log.size(), 1u) << body;
    EXPECT_TRUE(log[0].starts_with("RecentsSyncFetcher: lumtara pull failed ")) << log[0];
  }
}

TEST_F(RecentsSyncFetcherTest, AFailedSheetsRequestStillPullsTheProjects) {
  replies[kProjects] = R"({"projects": [{"id": "p", "updatedAt": "2025-02-01T00:00:00Z"}]})";
  fetcher()->pullOnce();
  // The runner's error message is appended to the failure line, and the projects pass still runs
  // and stores its item.
  EXPECT_EQ(log, std::vector<std::string>{"RecentsSyncFetcher: gravellion pull failed bad server response"});
  EXPECT_EQ(rows("lumtara").size(), 1u);
}

TEST_F(RecentsSyncFetcherTest, SignedOutSkipsWithoutARequest) {
  user.reset();
  fetcher()->pullOnce();
  EXPECT_TRUE(requests.empty());
  // With no user, no request is made and the pass logs one skip line instead of a failure.
  EXPECT_EQ(log, std::vector<std::string>{"RecentsSyncFetcher: signed out — skip"});
}

TEST_F(RecentsSyncFetcherTest, AnAccountChangeDuringThePullWritesNothingForTheOldUser) {
  replies[kSheets] = R"({"sheets": [{"id": "theirs", "updatedAt": "2025-01-31T09:08:07Z"}]})";
  replies[kProjects] = R"({"projects": [{"id": "theirs", "updatedAt": "2025-02-01T00:00:00Z"}]})";
  // Another account signs in while the sheets request is under way.
  onRequest = [this](const std::string& url) {
    if (url == kSheets) user = "u2";
  };
  // Once the current user no longer matches the one the pass began with, both apps fail with the
  // same reason, so nothing is written or merged for either account.
  fetcher()->pullOnce();
  EXPECT_TRUE(rows("gravellion").empty());
  EXPECT_TRUE(rows("lumtara").empty());
  EXPECT_TRUE(recents.list("u2", -1).empty());
  EXPECT_TRUE(sheetMerges.empty());
  EXPECT_TRUE(projectMerges.empty());
  EXPECT_EQ(log,
            (std::vector<std::string>{"RecentsSyncFetcher: gravellion pull failed the account changed during the pull",
                                      "RecentsSyncFetcher: lumtara pull failed the account changed during the pull"}));
}

TEST_F(RecentsSyncFetcherTest, TheDefaultRunnerSendsTheBearerOnlyWhenThereIsOne) {
  std::vector<quorlin::platform::HttpRequest> sent;
  int status = 200;
  auto send = [&](const quorlin::platform::HttpRequest& request) {
    sent.push_back(request);
    return quorlin::platform::HttpResponse{status, {}, "body", request.url};
  };
  std::optional<std::string> token = "tok";
  // The token getter is consulted per request, so clearing it between calls drops the header from
  // the second one.
  auto runner = RecentsSyncFetcher::defaultRunner(send, [&] { return token; });
  EXPECT_EQ(runner("https://x/a"), "body");
  token.reset();
  EXPECT_EQ(runner("https://x/b"), "body");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].timeout, std::chrono::seconds(60));
  EXPECT_EQ(sent[0].headers, (decltype(sent[0].headers){{"Authorization", "Bearer tok"}}));
  EXPECT_TRUE(sent[1].headers.empty());
  // Status 200 returns the body, while 199, 300, 401 and 500 each throw a platform Error.
  for (int bad : {199, 300, 401, 500}) {
    status = bad;
    EXPECT_THROW(runner("https://x/c"), quorlin::platform::Error) << bad;
  }
}

TEST_F(RecentsSyncFetcherTest, TheLoopPullsAtOnceThenAfterEachIntervalUntilCancelled) {
  constexpr std::size_t kCycles = 3;
  std::mutex mutex;
  std::condition_variable_any changed;
  std::vector<std::chrono::steady_clock::duration> pauses;
  std::vector<std::string> lines;
  // With no user, each pass is a signed-out skip, and the throwing runner would surface any
  // request; the last argument replaces the sleep between passes.
  auto loopFetcher = std::make_shared<RecentsSyncFetcher>(
      recents, nullptr, nullptr, [] { return std::optional<std::string>(); }, nullptr,
      [](const std::string&) -> std::string { throw std::runtime_error("no request expected"); }, "", "",
      [&](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
      },
      [&](std::chrono::steady_clock::duration pause, std::stop_token stop) {
        std::unique_lock lock(mutex);
        pauses.push_back(pause);
        changed.notify_all();
        // The first pauses are over at once; the last stands still until the test cancels.
        if (pauses.size() < kCycles) return true;
        // The predicate is never true, so this wait returns false whether the stop request or the
        // patience limit ends it; a stop request wakes it at once.
        return changed.wait_for(lock, stop, quorlin::testing::kPatience, [] { return false; });
      });
  // 1800 is the interval in seconds, as the recorded pauses show.
  auto task = loopFetcher->runLoop(1800);
  {
    std::unique_lock lock(mutex);
    // Reaching the third pause means three passes have run.
    ASSERT_TRUE(changed.wait_for(lock, quorlin::testing::kPatience, [&] { return pauses.size() == kCycles; }));
  }
  // Cancelling wakes the third sleeper, whose false return ends the loop; waitFor confirms the
  // task finished.
  task.cancel();
  ASSERT_TRUE(task.waitFor(quorlin::testing::kPatience));
  std::lock_guard lock(mutex);
  // A pass before each pause, and none once cancelled.
  EXPECT_EQ(pauses, std::vector<std::chrono::steady_clock::duration>(kCycles, std::chrono::seconds(1800)));
  EXPECT_EQ(lines, std::vector<std::string>(kCycles, "RecentsSyncFetcher: signed out — skip"));
}

}  // namespace
