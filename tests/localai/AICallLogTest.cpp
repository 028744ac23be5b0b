/*
 * Tests AICallLog: how many records it keeps, with capacities below one raised to one, the
 * newest-first order of snapshot, and the one line per record it writes through its log function,
 * while clear writes nothing and empties the snapshot.
 */
#include <gtest/gtest.h>

#include "QuorlinAgent/localai/AICallLog.h"
#include "support/LogCapture.h"

namespace quorlin::localai {
namespace {

// The n-th record differs from every other in its time, its name and its number, so snapshots
// compare record by record.
AICallRecord numbered(int n) {
  return AICallRecord{
      platform::Date(std::chrono::seconds(n)), "p" + std::to_string(n), AITask::parse, n, true, std::nullopt};
}

TEST(AICallLog, KeepsTheNewestUpToItsCapacity) {
  struct Case {
    std::int64_t capacity;
    int records;
    std::vector<int> kept;  // newest first
  } cases[] = {{0, 3, {3}}, {-5, 2, {2}}, {1, 1, {1}}, {10, 11, {11, 10, 9, 8, 7, 6, 5, 4, 3, 2}}, {10, 0, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    // No log function here: these cases look only at what is kept.
    AICallLog log(c.capacity, nullptr);
    EXPECT_EQ(log.capacity(), std::max<std::int64_t>(1, c.capacity));
    for (int n = 1; n <= c.records; ++n) log.record(numbered(n));
    std::vector<AICallRecord> expected;
    for (int n : c.kept) expected.push_back(numbered(n));
    EXPECT_EQ(log.snapshot(), expected);
  }
}

TEST(AICallLog, WritesOneLinePerRecordInOrderAndClearWritesNothing) {
  quorlin::testing::LogCapture capture;
  AICallLog log(2, capture.function());
  // Clearing an empty log writes no line.
  log.clear();
  log.record({platform::Date{}, "cloud_fallback", AITask::vision, 1532, true, std::nullopt});
  // Capacity 2 keeps only two records, yet all four are written below, one line each in call
  // order, so lines go out on record rather than from what is kept.
  log.record({platform::Date{}, "ollama_text:llama3", AITask::generate, 12, false,
              std::string(R"(transport("ollama_text: Ollama isn't running on this Mac"))")});
  log.record({platform::Date{}, "clip_analyze_vision", AITask::vision, -3, true, std::string("note")});
  log.record({platform::Date{}, "x", AITask::embed, 0, false, std::string()});
  log.clear();
  EXPECT_TRUE(log.snapshot().empty());
  // A line has the name, task, duration in ms with its sign, ok or err, and an em dash before the
  // note whenever one is present, even an empty one.
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "localai: cloud_fallback task=vision dur=1532ms ok",
                                 "localai: ollama_text:llama3 task=generate dur=12ms err \u2014 "
                                 R"(transport("ollama_text: Ollama isn't running on this Mac"))",
                                 "localai: clip_analyze_vision task=vision dur=-3ms ok \u2014 note",
                                 "localai: x task=embed dur=0ms err \u2014 ",
                             }));
}

}  // namespace
}  // namespace quorlin::localai
