/*
 * Tests the MCP tab. The view model polls a status provider on a manual timer and notifies only
 * when the snapshot changes. It also loads, shows and regenerates a bearer secret through
 * AgentBearerStore. SecretItem is an in-memory secret store that can be told to fail reads or
 * writes, so store errors can be tested. Further tests cover the copy button's two-second
 * feedback, the stdio JSON snippet, the HTTP section built on the same model, and the status rows
 * and problem lines.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "QuorlinAgent/account/KeychainBearerStorage.h"
#include "QuorlinAgent/app/CopyFeedback.h"
#include "QuorlinAgent/app/MCPTabSections.h"
#include "QuorlinAgent/app/MCPTabViewModel.h"
#include "QuorlinAgent/platform/Error.h"
#include "support/ManualMainTimer.h"

using namespace std::chrono_literals;
using quorlin::app::AgentBearerStore;
using quorlin::app::CopyFeedback;
using quorlin::app::MCPHTTPSection;
using quorlin::app::MCPStdioSection;
using quorlin::app::MCPTabViewModel;
using quorlin::mcp::MCPStatusSnapshot;
using quorlin::platform::Date;
using quorlin::platform::Error;

namespace {

// In-memory secret storage. When failReads or failWrites is set, read or write throws an Error in
// the keychain domain whose message the tests search for; remove never fails.
class SecretItem : public quorlin::account::BearerSecretStorage {
 public:
  std::optional<std::string> stored;
  bool failReads = false;
  bool failWrites = false;
  std::optional<std::string> read() override {
    if (failReads) throw Error(quorlin::account::kKeychainBearerStorageErrorDomain, 5, "read failed: 5");
    return stored;
  }
  void write(const std::string& secret) override {
    if (failWrites) throw Error(quorlin::account::kKeychainBearerStorageErrorDomain, 7, "write failed: 7");
    stored = secret;
  }
  void remove() override { stored.reset(); }
};

// Builds a snapshot that differs from empty only in its connection count and its per-namespace
// last-seen dates.
MCPStatusSnapshot snapshot(std::int64_t connections, std::map<std::string, Date> seen = {}) {
  MCPStatusSnapshot status;
  status.activeConnectionCount = connections;
  status.namespaceLastSeen = std::move(seen);
  return status;
}

struct MCPTabModelTest : ::testing::Test {
  std::shared_ptr<SecretItem> item = std::make_shared<SecretItem>();
  quorlin::testing::ManualMainTimer clock;
  // The fetch returns provided[fetches] clamped to the last entry, so a one-element list gives the
  // same snapshot on every poll.
  std::vector<MCPStatusSnapshot> provided{MCPStatusSnapshot::empty};
  int fetches = 0;
  std::shared_ptr<MCPTabViewModel> model = MCPTabViewModel::make(
      std::make_shared<AgentBearerStore>(item),
      [this] {
        // For example, with one entry and fetches at 3, the index is min(3, 0) = 0.
        auto next = provided[std::min<std::size_t>(fetches, provided.size() - 1)];
        ++fetches;
        return next;
      },
      clock.timer());
  // Counts observer calls for one property during action; the subscription ends when this returns.
  int notices(const char* property, const std::function<void()>& action) {
    int count = 0;
    auto subscription = model->observe(property, [&] { ++count; });
    action();
    return count;
  }
};

TEST_F(MCPTabModelTest, StartsEmptyAndPollsAtOnceThenEveryTwoSecondsUntilStopped) {
  EXPECT_EQ(model->status(), MCPStatusSnapshot::empty);
  EXPECT_FALSE(model->bearerToken());
  EXPECT_EQ(fetches, 0);
  // The first fetch happens at once on start; the returned handle keeps the poll alive until it is
  // reset.
  auto poll = model->startStatusPoll();
  EXPECT_EQ(fetches, 1);
  // At 1999 ms there is no second fetch; the next 1 ms reaches the two-second interval.
  clock.advance(1999ms);
  EXPECT_EQ(fetches, 1);
  clock.advance(1ms);
  EXPECT_EQ(fetches, 2);
  clock.advance(1s);
  poll.reset();  // during the sleep: no further fetch
  clock.advance(10s);
  EXPECT_EQ(fetches, 2);
  // No pending timer remains, so stopping the poll also cancelled the scheduled wake-up.
  EXPECT_EQ(clock.pending(), 0u);
}

TEST_F(MCPTabModelTest, OnlyAChangedSnapshotNotifies) {
  Date t0{std::chrono::seconds(1'700'000'000)};
  struct Case {
    const char* what;
    MCPStatusSnapshot next;
    int notices;
  } cases[] = {
      {"equal empty snapshot", MCPStatusSnapshot::empty, 0},
      {"one more connection", snapshot(1), 1},
      {"same again", snapshot(1), 0},
      {"a namespace seen", snapshot(1, {{"gravellion", t0}}), 1},
      {"the same namespace date", snapshot(1, {{"gravellion", t0}}), 0},
      {"only that date moved", snapshot(1, {{"gravellion", t0 + 1s}}), 1},
  };
  // The cases share one model, so each compares against the status left by the case before. That
  // is why the second snapshot(1) and the same namespace date give no notice.
  for (const auto& c : cases) {
    provided = {c.next};
    // Resetting the counter makes the fetch read provided[0], the case's snapshot.
    fetches = 0;
    EXPECT_EQ(notices(MCPTabViewModel::kStatus, [&] { model->refreshStatus(); }), c.notices) << c.what;
    EXPECT_EQ(model->status(), c.next) << c.what;
  }
}

// The first load creates and stores a 64-character lowercase hex secret; a second load reads the
// same one back without notifying.
TEST_F(MCPTabModelTest, LoadMakesOneSecretAndRegenerateReplacesIt) {
  model->loadBearer();
  ASSERT_TRUE(model->bearerToken());
  EXPECT_TRUE(std::regex_match(*model->bearerToken(), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(item->stored, model->bearerToken());
  auto first = *model->bearerToken();
  EXPECT_EQ(notices(MCPTabViewModel::kBearerToken, [&] { model->loadBearer(); }), 0);
  EXPECT_EQ(model->bearerToken(), first);

  model->regenerateBearer();
  EXPECT_NE(model->bearerToken(), first);
  EXPECT_EQ(item->stored, model->bearerToken());
  // A new store over the same item accepts the regenerated secret and rejects the old one, so
  // regenerating replaces the stored value.
  EXPECT_TRUE(AgentBearerStore(item).verify(*model->bearerToken()));
  EXPECT_FALSE(AgentBearerStore(item).verify(first));
}

TEST_F(MCPTabModelTest, StoreFailuresKeepTheSecretShownAndNameTheError) {
  model->loadBearer();
  auto shown = *model->bearerToken();
  struct Case {
    const char* what;
    bool failReads, failWrites;
    std::function<void()> run;
    const char* description;
  } cases[] = {
      {"regenerate, write refused", false, true, [&] { model->regenerateBearer(); }, "write failed: 7"},
      {"load, read refused", true, false, [&] { model->loadBearer(); }, "read failed: 5"},
  };
  // Run in order on the loaded model: each sets the failure flags, expects a throw, and checks
  // that the shown secret is kept and lastError carries the storage message.
  for (const auto& c : cases) {
    item->failReads = c.failReads;
    item->failWrites = c.failWrites;
    EXPECT_THROW(c.run(), Error) << c.what;
    EXPECT_EQ(model->bearerToken(), shown) << c.what;
    ASSERT_TRUE(model->lastError()) << c.what;
    EXPECT_NE(model->lastError()->find(c.description), std::string::npos) << *model->lastError();
  }
  item->failReads = item->failWrites = false;
  // The refused write left the stored secret in place.
  EXPECT_TRUE(AgentBearerStore(item).verify(shown));  // the old secret still works
  model->regenerateBearer();
  // A successful regenerate clears the error left by the earlier failures.
  EXPECT_FALSE(model->lastError());
}

// Copying always reaches the pasteboard, but "Copied" lasts two seconds from the first press; a
// second press at one second does not extend it.
TEST(CopyFeedbackTest, CopiedEndsTwoSecondsAfterTheFirstPress) {
  quorlin::testing::ManualMainTimer clock;
  std::vector<std::string> pasteboard;
  CopyFeedback feedback([&](const std::string& text) { pasteboard.push_back(text); }, clock.timer());
  EXPECT_EQ(feedback.label("Copy URL"), "Copy URL");
  feedback.press("a");
  EXPECT_EQ(feedback.label("Copy URL"), "Copied");
  clock.advance(1s);
  feedback.press("b");
  clock.advance(999ms);
  EXPECT_TRUE(feedback.copied());
  // Total elapsed is 1 s + 999 ms + 1 ms = 2 s from the first press.
  clock.advance(1ms);  // two seconds after the first press
  EXPECT_FALSE(feedback.copied());
  EXPECT_EQ(feedback.label("Copy"), "Copy");
  clock.advance(5s);
  EXPECT_FALSE(feedback.copied());
  EXPECT_EQ(pasteboard, (std::vector<std::string>{"a", "b"}));
}

// The default path gives the exact text. Every path must give seven lines (six newlines), parse as
// JSON and round-trip its command exactly, including spaces, quotes, a backslash and a tab.
TEST(MCPStdioSectionTest, BlockIsSevenLinesOfValidJSONWithThePathEscapedOnlyWhereJSONNeedsIt) {
  EXPECT_EQ(MCPStdioSection::configSnippet("/opt/Quorlin/quorlin-mcp-launcher"),
            "{\n  \"mcpServers\": {\n    \"quorlin\": {\n      \"command\": \"/opt/Quorlin/quorlin-mcp-launcher\"\n"
            "    }\n  }\n}");
  const char* paths[] = {"/opt/Quorlin/quorlin-mcp-launcher", "/home/a b/My Apps/quorlin-mcp-launcher",
                         "/tmp/say \"hi\"/quorlin-mcp-launcher", "/tmp/back\\slash/quorlin-mcp-launcher",
                         "/tmp/tab\there/quorlin-mcp-launcher"};
  for (const char* path : paths) {
    auto block = MCPStdioSection::configSnippet(path);
    EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 6) << path;
    EXPECT_EQ(block.back(), '}');
    // Parsing with exceptions off returns a discarded value on bad input, which the next line
    // treats as failure.
    auto parsed = nlohmann::json::parse(block, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << block;
    EXPECT_EQ(parsed["mcpServers"]["quorlin"]["command"], path);
  }
  // The launcher path replaces the last component of the app's path with the launcher's file name.
  EXPECT_EQ(MCPStdioSection::launcherPath("/work/build/QuorlinAgent"), "/work/build/quorlin-mcp-launcher");
}

TEST_F(MCPTabModelTest, HTTPSectionShowsCopiesAndRegeneratesThroughTheModel) {
  std::vector<std::string> pasteboard;
  MCPHTTPSection section(
      model, MCPHTTPSection::endpoint(17800), [&](const std::string& text) { pasteboard.push_back(text); },
      clock.timer());
  EXPECT_EQ(section.endpoint(), "http://127.0.0.1:17800/rpc");
  // An em dash stands in until a secret is loaded, and copying the token does nothing then.
  EXPECT_EQ(section.tokenText(), "\u2014");
  EXPECT_FALSE(section.canCopyToken());
  section.copyToken();
  EXPECT_TRUE(pasteboard.empty());

  item->failReads = true;
  // appeared loads the secret; a failed read shows no token and does not set regenError, which
  // only regenerating sets.
  section.appeared();  // a failed load shows nothing here
  EXPECT_EQ(section.tokenText(), "\u2014");
  EXPECT_FALSE(section.regenError());
  item->failReads = false;
  section.appeared();
  auto old = *model->bearerToken();
  EXPECT_EQ(section.tokenText(), old);
  section.copyURL();
  section.copyToken();
  EXPECT_EQ(pasteboard, (std::vector<std::string>{"http://127.0.0.1:17800/rpc", old}));

  item->failWrites = true;
  // A refused write shows the storage message and keeps the old secret on screen; the next
  // successful regenerate clears the error.
  section.regenerateConfirmed();
  ASSERT_TRUE(section.regenError());
  EXPECT_NE(section.regenError()->find("write failed: 7"), std::string::npos);
  EXPECT_EQ(section.tokenText(), old);
  item->failWrites = false;
  section.regenerateConfirmed();
  EXPECT_FALSE(section.regenError());
  EXPECT_NE(section.tokenText(), old);
}

TEST(LiveStatusRowsTest, RowsShowCountsTheLastCallAndRedErrors) {
  Date now{std::chrono::seconds(1'700'000'000)};
  // An empty snapshot gives three rows, with zeros and an em dash for the last call, none flagged.
  auto rows = quorlin::app::liveStatusRows(MCPStatusSnapshot::empty, now);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (quorlin::app::MCPStatusRow{"Active connections", "0", false}));
  EXPECT_EQ(rows[1], (quorlin::app::MCPStatusRow{"Last tool call", "\u2014", false}));
  EXPECT_EQ(rows[2], (quorlin::app::MCPStatusRow{"Errors in last hour", "0", false}));

  MCPStatusSnapshot busy = snapshot(3);
  busy.errorsInLastHour = 1;
  busy.lastToolCall = MCPStatusSnapshot::LastToolCall{"gravellion_list_sheets", now - 120s};
  rows = quorlin::app::liveStatusRows(busy, now);
  EXPECT_EQ(rows[0].value, "3");
  // rfind at position 0 is a prefix check: the tool name comes first, then a middle dot.
  EXPECT_EQ(rows[1].value.rfind("gravellion_list_sheets \u00b7 ", 0), 0u) << rows[1].value;
  // The call was 120 s ago, so some '2' must appear; the exact wording of the age is left open.
  EXPECT_NE(rows[1].value.find('2'), std::string::npos) << rows[1].value;
  // The last field is true for an error count of 1 and false for 0.
  EXPECT_EQ(rows[2], (quorlin::app::MCPStatusRow{"Errors in last hour", "1", true}));
}

TEST(LiveStatusRowsTest, ProblemLinesNameTheDatabaseTheHTTPPortAndEachSecretProblem) {
  // A snapshot with no problems gives no lines; otherwise the database comes first, then HTTP,
  // then one line per secret problem, each with its prefix.
  EXPECT_TRUE(quorlin::app::statusProblemLines(MCPStatusSnapshot::empty).empty());
  MCPStatusSnapshot troubled = MCPStatusSnapshot::empty;
  troubled.storeProblem = "the database cannot be opened";
  troubled.httpProblem = "the port is taken";
  troubled.secretProblems = {"cannot read a/b", "cannot save c/d"};
  EXPECT_EQ(quorlin::app::statusProblemLines(troubled),
            (std::vector<std::string>{"Database: the database cannot be opened", "HTTP: the port is taken",
                                      "Secret store: cannot read a/b", "Secret store: cannot save c/d"}));
}

}  // namespace
