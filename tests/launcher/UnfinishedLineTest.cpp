#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorlin-mcp-launcher/UnfinishedLine.h"

namespace quorlin::launcher_test {
namespace {

using launcher::UnfinishedLine;

constexpr std::size_t kWhole = std::string::npos;

std::string line(int id, std::size_t padding = 0) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"pad":")" + std::string(padding, 'p') + "\"}\n";
}

std::string lines(int from, int to, std::size_t padding) {
  std::string all;
  for (int id = from; id < to; ++id) all += line(id, padding);
  return all;
}

// 300 lines of some 1.7 KB in one chunk, as a client that writes a batch of items at once sends.
const std::string kBatch = lines(0, 300, 1700);
// Where the line of id 150 begins in it.
const std::size_t kLine150 = lines(0, 150, 1700).size();

// The sends on a connection, in order; every send but the last is taken whole. The last one's
// connection takes `taken` bytes and is then replaced: the next connection gets `resent`. A case
// of several connections goes on with what the next one took of what it was sent.
struct Send {
  std::string bytes;
  std::size_t taken = kWhole;
};

struct ResendCase {
  const char* name;
  std::vector<Send> sends;
  std::string resent;
  std::size_t longestKept = UnfinishedLine::kLongestKept;
};

void PrintTo(const ResendCase& c, std::ostream* out) { *out << c.name; }

std::vector<ResendCase> resendCases() {
  return {
      {"NothingTakenAfterWholeLines", {{"{1}\n{2}\n"}, {"{3}\n{4}\n", 0}}, "{3}\n{4}\n"},
      {"NothingTakenInTheMiddleOfALine", {{"{1}\n{2"}, {"2}\n{3}\n", 0}}, "{22}\n{3}\n"},
      {"CutInTheMiddleOfALine", {{"{1}\n{22}\n{3}\n", 6}}, "{22}\n{3}\n"},
      {"CutRightAfterALineFeed", {{"{1}\n{22}\n{3}\n", 4}}, "{22}\n{3}\n"},
      {"CutRightBeforeALineFeed", {{"{1}\n{22}\n{3}\n", 8}}, "{22}\n{3}\n"},
      {"ChunkEndingInAnUnfinishedLine", {{"{1}\n{2}", 6}}, "{2}"},
      {"LineSplitAcrossManyChunks", {{"{1}\n{2"}, {"22"}, {""}, {"2"}, {"2}\n{3}\n", 1}}, "{22222}\n{3}\n"},
      {"CarriageReturnLineFeedPairs", {{"{1}\r\n{2}\r"}, {"\n{3}\r\n", 0}}, "{2}\r\n{3}\r\n"},
      {"ChunkOfManyLinesCutInsideOne", {{kBatch, kLine150 + 20}}, kBatch.substr(kLine150)},
      {"ChunkOfManyLinesCutBetweenTwo", {{kBatch, kLine150}}, kBatch.substr(kLine150)},
      // The next connection fails too: the line goes again from its beginning, as it was resent.
      {"NextConnectionCutInTheSameLine", {{"{1}\n{2"}, {"2}\n{3}\n", 0}, {"{22}\n{3}\n", 2}}, "{22}\n{3}\n"},
      // Past the bound the beginning is let go: the rest goes alone, and the agent refuses it.
      {"LineLongerThanKept", {{"{1}\n0123"}, {"45678"}, {"9ab\n{3}\n", 1}}, "ab\n{3}\n", 8},
      {"LineAfterALongOneIsKeptAgain", {{"0123456789"}, {"ab\n{3"}, {"}\n", 0}}, "{3}\n", 8},
  };
}

class UnfinishedLineResend : public ::testing::TestWithParam<ResendCase> {};

TEST_P(UnfinishedLineResend, NextConnectionGetsTheLinesNotTakenWholeFromTheirBeginning) {
  UnfinishedLine unfinished(GetParam().longestKept);
  std::string resent;
  for (const auto& send : GetParam().sends) {
    std::string_view bytes(send.bytes);
    std::size_t taken = std::min(send.taken, bytes.size());
    unfinished.taken(bytes.substr(0, taken));
    if (taken < bytes.size() || send.taken != kWhole) resent = unfinished.resumedWith(bytes.substr(taken));
  }
  EXPECT_EQ(resent, GetParam().resent);
  EXPECT_TRUE(unfinished.empty()) << "the next connection has taken nothing yet";
}

INSTANTIATE_TEST_SUITE_P(Launcher, UnfinishedLineResend, ::testing::ValuesIn(resendCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A connection replaced between two chunks (the receiving side saw its end) took the first whole:
// the next connection gets the unfinished line's beginning before the second.
TEST(UnfinishedLine, ConnectionReplacedBetweenChunksGivesTheLinesBeginningToTheNextOne) {
  UnfinishedLine unfinished;
  unfinished.taken("{1}\n{\"id\":");
  EXPECT_FALSE(unfinished.empty());
  EXPECT_EQ(unfinished.resumedWith("2}\n"), "{\"id\":2}\n");
  unfinished.taken("{3}\n");
  EXPECT_TRUE(unfinished.empty());
  EXPECT_EQ(unfinished.resumedWith("{4}\n"), "{4}\n");
}

}  // namespace
}  // namespace quorlin::launcher_test
