/*
 * Tests GravellionPusher, which on each pass reads the signed-in owner's pendingPush rows, oldest
 * edit first. It turns each stored document into its upload form, creates or updates it through
 * GravellionPushClient, and records the result back in GravellionQueries. Each pass returns a map
 * of sheet id to Outcome and logs a count line plus one line per sheet. Rows that fail stay
 * pending, a gone sheet is blocked until edited, and a skipped document is left untouched. After
 * each push a release callback gets the sizes involved, and runForever repeats passes with an
 * injected sleep until its task is cancelled.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "GravellionWebTestSupport.h"
#include "QuorlinAgent/gravellion/GravellionPusher.h"
#include "SheetStoreFixture.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/Patience.h"

using namespace quorlin::gravellion;
using namespace std::chrono_literals;
using gravellion_test::RecordingSend;
using quorlin::platform::Json;
using Outcome = GravellionPusher::Outcome;
namespace fixture = quorlin::gravellion::testing;
using fixture::storeDate;

namespace {

class GravellionPusherTest : public fixture::SheetStoreFixture {
 protected:
  // A fresh pusher per call, sharing the fixture's queries, send and log. The sign-in callback
  // reads signedIn on each pass, and the release callback stores the sizes along with how many
  // requests had been sent by then.
  GravellionPusher pusher(GravellionPusher::Sleep sleep = quorlin::platform::sleepFor) {
    GravellionPushClient client(
        "https://gravellion.test", [] { return std::optional<std::string>("tok"); }, send.function());
    return GravellionPusher(
        queries, client, [this] { return signedIn; }, logLines.function(), std::move(sleep),
        [this](std::size_t requestBytes, std::size_t replyBytes) {
          released.push_back({requestBytes, replyBytes, send.requests.size()});
        });
  }

  // A row as an edit tool leaves it: updated at `now`, with an upload recorded earlier or not.
  void putRow(const std::string& id, const std::string& data, std::optional<std::int64_t> remoteID = std::nullopt) {
    // syncedAt is set only along with a remote id, to a fixed time before now, so such a row
    // counts as edited since its upload and is pending either way.
    auto row = sheetRow(id, data);
    row.remoteID = remoteID;
    if (remoteID) row.syncedAt = storeDate("2025-01-01 00:00:00.000");
    queries.upsert(row);
  }

  // An edit as a tool makes it while a pass runs: the sheet emptied, two seconds on.
  void emptyLater(const std::string& id) {
    auto row = stored(id);
    // The new update time lies past the one the pass read, so marking the row pushed with the old
    // time leaves it pending.
    row.updatedAt = row.nextUpdatedAt(now + 2s);
    row.data = R"({"categories":[]})";
    queries.upsert(row);
  }

  bool isPending(const std::string& id) {
    // Pending means listed by pendingPush for the signed-in owner.
    for (const auto& row : queries.pendingPush("owner-1")) {
      if (row.id == id) return true;
    }
    return false;
  }

  // Each time the pusher let go of the memory of a push: the sizes it gave, and the requests sent
  // by then.
  struct Release {
    std::size_t requestBytes, replyBytes, requestsSent;
    bool operator==(const Release&) const = default;
  };
  std::vector<Release> released;
  RecordingSend send;
  quorlin::testing::LogCapture logLines;
  // Reset it to make every pass log signed out and send nothing.
  std::optional<std::string> signedIn = "owner-1";
};

// Local form: items use qty and carry vendor, and the upload form renames and regroups these
// fields.
const char* kSheet =
    R"({"categories":[{"id":"C1","name":"Camera","items":[{"id":"I1","name":"Body","qty":2,"vendor":"Acme"}]}],"theme":"dark"})";

TEST_F(GravellionPusherTest, NewSheetIsCreatedInItsUploadFormAndMarkedSynced) {
  putRow("s1", kSheet);
  send.answer(201, R"({"sheet":{"id":42}})");

  auto outcomes = pusher().runOnce();

  EXPECT_EQ(outcomes, (std::map<std::string, Outcome>{{"s1", Outcome::created(42)}}));
  ASSERT_EQ(send.requests.size(), 1u);
  EXPECT_EQ(send.requests[0].url, "https://gravellion.test/api/user/sheets");
  Json sent = send.body(0);
  EXPECT_EQ(sent["name"], "Sheet s1");
  const Json& item = sent["data"]["categories"][0]["items"][0];
  // qty 2 becomes both quantity and baseQuantity as floating values, and vendor moves into
  // budgetFields.
  EXPECT_EQ(item["quantity"], 2.0);
  EXPECT_EQ(item["baseQuantity"], 2.0);
  EXPECT_EQ(item["budgetFields"], (Json{{"vendor", "Acme"}}));
  EXPECT_FALSE(item.contains("qty"));
  // Each category gets its list position as order, here 0 for the first.
  EXPECT_EQ(sent["data"]["categories"][0]["order"], 0);
  EXPECT_EQ(sent["data"]["theme"], "dark");

  auto row = stored("s1");
  EXPECT_EQ(row.remoteID, 42);
  // Recording the upload at the row's own update time is what takes it out of pendingPush.
  EXPECT_EQ(row.syncedAt, row.updatedAt);
  EXPECT_EQ(storedDocument("s1"), Json::parse(kSheet)) << "the upload form is never stored";
  EXPECT_EQ(logLines.take(), (std::vector<std::string>{"GravellionPusher: 1 sheet(s) pending",
                                                       "GravellionPusher: created s1 \"Sheet s1\" → sheet 42"}));

  // Nothing pending any more: the next pass sends and logs nothing.
  EXPECT_TRUE(pusher().runOnce().empty());
  EXPECT_EQ(send.requests.size(), 1u);
  EXPECT_TRUE(logLines.take().empty());
}

TEST_F(GravellionPusherTest, KnownSheetIsUpdatedUnderItsServerID) {
  putRow("s1", kSheet, 17);
  send.answer(200, "");
  // A row with a remote id is sent as a PUT to that id, not as a new create.
  EXPECT_EQ(pusher().runOnce(), (std::map<std::string, Outcome>{{"s1", Outcome::updated(17)}}));
  EXPECT_EQ(send.requests[0].method, "PUT");
  EXPECT_EQ(send.requests[0].url, "https://gravellion.test/api/user/sheets/17");
  EXPECT_EQ(send.body(0)["name"], "Sheet s1");
  EXPECT_FALSE(isPending("s1"));
  EXPECT_EQ(logLines.take().back(), "GravellionPusher: updated s1 \"Sheet s1\" → sheet 17");
}

TEST_F(GravellionPusherTest, SignedOutPassTouchesNothing) {
  putRow("s1", kSheet);
  signedIn.reset();
  EXPECT_TRUE(pusher().runOnce().empty());
  EXPECT_TRUE(send.requests.empty());
  EXPECT_TRUE(isPending("s1"));
  EXPECT_EQ(logLines.take(), (std::vector<std::string>{"GravellionPusher: signed out — skip"}));
}

TEST_F(GravellionPusherTest, OnlyTheSignedInOwnersRowsAreSent) {
  auto other = sheetRow("theirs", kSheet);
  other.ownerID = "owner-2";
  queries.upsert(other);
  // The other owner's row is pending for its owner but never read here, so not even the count line
  // is logged.
  EXPECT_TRUE(pusher().runOnce().empty());
  EXPECT_TRUE(send.requests.empty());
  EXPECT_TRUE(logLines.take().empty());
}

TEST_F(GravellionPusherTest, DocumentsThatAreNoSheetOrCannotBeUploadedWholeStayPendingUnsent) {
  struct Case {
    const char* data;
    Outcome outcome;
    std::string logLine;
  };
  // An object without a list of categories counts as a metadata stub. A list whose entries are not
  // category objects, or whose items are not lists, is malformed, with categories numbered from 1.
  const Case cases[] = {
      {"{}", Outcome::skippedNotASheet(), "GravellionPusher: s1 is a metadata stub, not a sheet — skipping"},
      {R"({"categories":{"a":1}})", Outcome::skippedNotASheet(),
       "GravellionPusher: s1 is a metadata stub, not a sheet — skipping"},
      {R"({"categories":[1]})", Outcome::skippedMalformed("its \"categories\" is not a list of categories"),
       "GravellionPusher: s1 \"Sheet s1\" — its \"categories\" is not a list of categories, not uploading it over the "
       "web copy — skipping"},
      {R"({"categories":[{"items":"lots"}]})",
       Outcome::skippedMalformed("the \"items\" of category 1 is not a list of items"),
       "GravellionPusher: s1 \"Sheet s1\" — the \"items\" of category 1 is not a list of items, not uploading it over "
       "the web copy — skipping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    putRow("s1", c.data, 5);
    // Two passes show that a skip records nothing: the row is logged and skipped again each time,
    // with no request.
    for (int pass = 0; pass < 2; ++pass) {
      EXPECT_EQ(pusher().runOnce(), (std::map<std::string, Outcome>{{"s1", c.outcome}}));
      EXPECT_EQ(logLines.take(), (std::vector<std::string>{"GravellionPusher: 1 sheet(s) pending", c.logLine}));
    }
    EXPECT_TRUE(send.requests.empty());
    EXPECT_TRUE(isPending("s1"));
  }
}

TEST_F(GravellionPusherTest, GoneSheetIsBlockedUntilEditedAndThenUpdatedAgainNeverCreated) {
  putRow("s1", kSheet, 17);
  send.answer(404, "gone");
  EXPECT_EQ(pusher().runOnce(), (std::map<std::string, Outcome>{{"s1", Outcome::skippedSheetDeleted()}}));
  auto row = stored("s1");
  // On a 404 the row is blocked at its own update time, which keeps it out of pendingPush until
  // updatedAt moves past that.
  EXPECT_EQ(row.pushBlockedAt, row.updatedAt);
  EXPECT_EQ(logLines.take().back(),
            "GravellionPusher: s1 \"Sheet s1\" — sheet 17 is gone server-side, not resurrecting, and not asking again "
            "until it's edited");

  EXPECT_TRUE(pusher().runOnce().empty());
  EXPECT_EQ(send.requests.size(), 1u);

  // The edit moves updatedAt past the block, so the row is pending again and goes as an update to
  // the same id; the success clears the block.
  now += 5s;  // an edit
  row = stored("s1");
  row.updatedAt = now;
  queries.upsert(row);
  send.answer(200, "");
  EXPECT_EQ(pusher().runOnce(), (std::map<std::string, Outcome>{{"s1", Outcome::updated(17)}}));
  EXPECT_EQ(send.requests.back().method, "PUT");
  EXPECT_EQ(send.requests.back().url, "https://gravellion.test/api/user/sheets/17");
  EXPECT_EQ(stored("s1").pushBlockedAt, std::nullopt);
}

TEST_F(GravellionPusherTest, CreateAnsweredWithoutSheetIDFailsAndIsNotCreatedAgainUntilEdited) {
  putRow("s1", kSheet);
  send.answer(200, R"({"ok":true})");
  // The server answered 200, but the description still names 201 for a create reply without an id.
  const std::string description = "POST /api/user/sheets → HTTP 201 response carried no numeric sheet.id";
  EXPECT_EQ(pusher().runOnce(), (std::map<std::string, Outcome>{{"s1", Outcome::failed(description)}}));
  EXPECT_EQ(logLines.take().back(), "GravellionPusher: s1 failed — " + description);
  EXPECT_EQ(stored("s1").remoteID, std::nullopt);
  // The row drops out of pendingPush without a remote id, so the next pass sends no second create.
  EXPECT_FALSE(isPending("s1"));

  EXPECT_TRUE(pusher().runOnce().empty());
  EXPECT_EQ(send.requests.size(), 1u);
}

TEST_F(GravellionPusherTest, FailedRowsStayPendingAndTheOthersGoOnInUpdateOrder) {
  // Rows are written a second apart so that pendingPush returns them in this order. bad-json fails
  // before any send, so the first scripted answer goes to http-error's update and the second to
  // good's create.
  putRow("bad-json", "not json");
  now += 1s;
  putRow("http-error", kSheet, 9);
  now += 1s;
  putRow("good", kSheet);
  send.answer(500, "boom");                       // the update of http-error
  send.thenAnswer(201, R"({"sheet":{"id":3}})");  // the create of good

  auto outcomes = pusher().runOnce();
  ASSERT_EQ(outcomes.size(), 3u);
  // Only the kind is checked; the message comes from the JSON parse and is matched against the log
  // below.
  EXPECT_EQ(outcomes["bad-json"].kind, Outcome::Case::failed);
  EXPECT_EQ(outcomes["http-error"], Outcome::failed("PUT /api/user/sheets/9 → HTTP 500 boom"));
  EXPECT_EQ(outcomes["good"], Outcome::created(3));
  auto lines = logLines.take();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "GravellionPusher: 3 sheet(s) pending");
  EXPECT_EQ(lines[1], "GravellionPusher: bad-json failed — " + outcomes["bad-json"].message);
  EXPECT_EQ(lines[2], "GravellionPusher: http-error failed — PUT /api/user/sheets/9 → HTTP 500 boom");
  EXPECT_EQ(lines[3], "GravellionPusher: created good \"Sheet good\" → sheet 3");
  EXPECT_TRUE(isPending("bad-json"));
  EXPECT_TRUE(isPending("http-error"));
  EXPECT_FALSE(isPending("good"));
}

// A large sheet's push leaves millions of freed blocks on the worker: once each row's push is
// over, sent or failed, the memory is let go for the size of the sheet it uploaded.
TEST_F(GravellionPusherTest, EachPushEndsByLettingGoOfItsMemoryForTheSheetsSize) {
  // 2 << 20 is 2,097,152 characters of title, making the stored text about 2 MiB.
  const std::string large = R"({"categories":[{"id":"C1","name":")" + std::string(2 << 20, 'x') + R"(","items":[]}]})";
  putRow("http-error", kSheet, 9);
  now += 1s;
  putRow("large", large);
  send.answer(500, "boom");
  send.thenAnswer(201, R"({"sheet":{"id":3}})");

  auto outcomes = pusher().runOnce();
  EXPECT_EQ(outcomes["large"], Outcome::created(3));
  ASSERT_EQ(send.requests.size(), 2u);
  // One release per row in update order, sized by the stored text with 0 reply bytes, each after
  // that row's request: the failed update at 1, the create at 2.
  EXPECT_EQ(released, (std::vector<Release>{{std::string(kSheet).size(), 0, 1}, {large.size(), 0, 2}}));
}

TEST_F(GravellionPusherTest, EditDuringTheUploadStaysPendingForTheNextPass) {
  putRow("s1", kSheet, 17);
  const auto snapshot = stored("s1").updatedAt;
  send.before = [&](const auto&) {
    // The request is recorded before the hook runs, so size 1 means the first upload is in flight.
    if (send.requests.size() == 1) emptyLater("s1");
  };
  pusher().runOnce();
  // The pass marks the upload at the time of the text it read, not at the edit's later time.
  EXPECT_EQ(stored("s1").syncedAt, snapshot);
  EXPECT_TRUE(isPending("s1"));

  pusher().runOnce();
  ASSERT_EQ(send.requests.size(), 2u);
  // The second pass sends the emptied text.
  EXPECT_EQ(send.body(1)["data"]["categories"], Json::array());
  EXPECT_FALSE(isPending("s1"));
}

// A pass holds one sheet's text at a time, however many sheets wait: each is read when its turn
// comes, so an edit made while an earlier sheet uploads goes up in the same pass, and a sheet taken
// away or uploaded meanwhile is passed over.
TEST_F(GravellionPusherTest, EachSheetsTextIsReadWhenItsTurnComes) {
  putRow("first", kSheet, 17);
  now += 1s;
  putRow("edited", kSheet, 18);
  now += 1s;
  putRow("removed", kSheet, 19);
  now += 1s;
  putRow("synced", kSheet, 20);
  send.before = [&](const auto&) {
    // Only during the first upload: edit one later row, delete another and mark a third uploaded,
    // all before the pass reaches them.
    if (send.requests.size() > 1) return;
    emptyLater("edited");
    store.dbWriter().write([](auto& db) { db.execute("DELETE FROM gravellion_sheets WHERE id = 'removed'"); });
    auto synced = stored("synced");
    queries.markPushed("synced", 20, synced.updatedAt);
  };
  send.answer(200, "");

  auto outcomes = pusher().runOnce();
  // removed and synced get no outcome and no request, and edited goes with the text read at its
  // turn.
  EXPECT_EQ(outcomes,
            (std::map<std::string, Outcome>{{"first", Outcome::updated(17)}, {"edited", Outcome::updated(18)}}));
  ASSERT_EQ(send.requests.size(), 2u);
  EXPECT_EQ(send.body(1)["data"]["categories"], Json::array());
  EXPECT_FALSE(isPending("edited")) << "marked pushed at the time of the text it sent";
  // The count line still says 4, since it was taken before the rows were read one by one.
  EXPECT_EQ(logLines.take(),
            (std::vector<std::string>{"GravellionPusher: 4 sheet(s) pending",
                                      "GravellionPusher: updated first \"Sheet first\" → sheet 17",
                                      "GravellionPusher: updated edited \"Sheet edited\" → sheet 18"}));
}

TEST_F(GravellionPusherTest, QueueReadFailureIsLogged) {
  // Without the table pendingPush fails; the pass logs the reason after a fixed prefix and returns
  // nothing.
  store.dbWriter().write([](auto& db) { db.exec("DROP TABLE gravellion_sheets"); });
  EXPECT_TRUE(pusher().runOnce().empty());
  auto lines = logLines.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("GravellionPusher: queue read failed ", 0), 0u) << lines[0];
  EXPECT_GT(lines[0].size(), std::string("GravellionPusher: queue read failed ").size());
}

// A sleep that reports each call and then waits for the loop's cancellation, or returns at once
// for the first `quickPasses` calls.
class ScriptedSleep {
 public:
  explicit ScriptedSleep(int quickPasses = 0) : quickPasses_(quickPasses) {}

  // Each call records its duration under the lock and wakes any waiter. The lock is dropped before
  // the real sleep, so waitForCalls can run meanwhile.
  GravellionPusher::Sleep function() {
    return [this](std::chrono::steady_clock::duration duration, std::stop_token stop) {
      {
        std::lock_guard lock(mutex_);
        durations_.push_back(duration);
        changed_.notify_all();
        // Returning true lets the loop run its next pass at once.
        if (static_cast<int>(durations_.size()) <= quickPasses_) return true;
      }
      // Blocks until the stop token fires, bounded by an hour.
      return quorlin::platform::sleepFor(std::chrono::hours(1), stop);
    };
  }
  // Waits until the sleep has been entered `count` times.
  std::vector<std::chrono::steady_clock::duration> waitForCalls(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Bounded by kPatience; on a time-out the shorter list is returned, and the callers' size
    // checks fail.
    changed_.wait_for(lock, quorlin::testing::kPatience, [&] { return durations_.size() >= count; });
    return durations_;
  }

 private:
  int quickPasses_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::chrono::steady_clock::duration> durations_;
};

TEST_F(GravellionPusherTest, LoopRunsAPassAtOnceThenSleepsTheIntervalUntilCancelled) {
  putRow("s1", kSheet);
  send.answer(201, R"({"sheet":{"id":1}})");
  ScriptedSleep sleep;
  // runForever runs a pass first and only then sleeps, so one pass is logged before the first
  // sleep call.
  auto task = pusher(sleep.function()).runForever(60);

  auto durations = sleep.waitForCalls(1);
  ASSERT_EQ(durations.size(), 1u);
  EXPECT_EQ(durations[0], std::chrono::seconds(60));
  EXPECT_EQ(logLines.take(), (std::vector<std::string>{"GravellionPusher: push loop started (every 60s)",
                                                       "GravellionPusher: 1 sheet(s) pending",
                                                       "GravellionPusher: created s1 \"Sheet s1\" → sheet 1"}));
  task.cancel();
  ASSERT_TRUE(task.waitFor(quorlin::testing::kPatience));
  // Still one call: cancelling ended the sleep, and the loop ran no further pass.
  EXPECT_EQ(sleep.waitForCalls(1).size(), 1u) << "no pass after the cancellation";
  EXPECT_EQ(send.requests.size(), 1u);
}

TEST_F(GravellionPusherTest, LoopKeepsPassingAfterEachInterval) {
  signedIn.reset();
  ScriptedSleep sleep(2);
  // 2.9 seconds gives a 2900 ms sleep, while the start line shows whole seconds, 2. Two quick
  // sleeps and a third that blocks make three passes.
  auto task = pusher(sleep.function()).runForever(2.9);
  auto durations = sleep.waitForCalls(3);
  task.cancel();
  ASSERT_TRUE(task.waitFor(quorlin::testing::kPatience));
  ASSERT_EQ(durations.size(), 3u);
  EXPECT_EQ(durations[0], std::chrono::milliseconds(2900));
  EXPECT_EQ(
      logLines.take(),
      (std::vector<std::string>{"GravellionPusher: push loop started (every 2s)", "GravellionPusher: signed out — skip",
                                "GravellionPusher: signed out — skip", "GravellionPusher: signed out — skip"}));
}

TEST_F(GravellionPusherTest, CancellingDuringTheRealSleepEndsTheLoop) {
  signedIn.reset();
  auto task = pusher().runForever(3600);
  // The first pass logs two lines; then the loop sleeps for an hour unless cancelled.
  EXPECT_TRUE(quorlin::testing::eventually([&] { return !logLines.take().empty(); }));
  task.cancel();
  EXPECT_TRUE(task.waitFor(quorlin::testing::kPatience));
}

}  // namespace
