#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "quorlin-mcp-launcher/LineOutput.h"

namespace quorlin::launcher_test {
namespace {

using launcher::LineOutput;

constexpr auto kUnseen = [](std::string_view) {};

// Standard output as a list of the writes made to it.
struct Written {
  std::vector<std::string> writes;
  std::string all() const {
    std::string joined;
    for (const auto& write : writes) joined += write;
    return joined;
  }
};

// What one connection receives, piece by piece, and then its end: what standard output gets, and
// the lines seen going out (for a line past the bound, its beginning).
struct OutputCase {
  const char* name;
  std::vector<std::string> received;
  std::string written;
  std::vector<std::string> seen;
  std::size_t longestHeld = LineOutput::kLongestHeld;
};

void PrintTo(const OutputCase& c, std::ostream* out) { *out << c.name; }

std::vector<OutputCase> outputCases() {
  const std::string megabytes = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":\"" + std::string(3 << 20, 'r') + "\"}";
  return {
      {"WholeLinesPassAsTheyCome", {"{1}\n{2}\n", "{3}\n"}, "{1}\n{2}\n{3}\n", {"{1}", "{2}", "{3}"}},
      {"LineInPiecesIsWrittenOnceWhole", {"{\"id\"", ":1", "}", "\n"}, "{\"id\":1}\n", {"{\"id\":1}"}},
      {"CarriageReturnLineFeedPairsStay", {"{1}\r", "\n\r\n{2}\r\n"}, "{1}\r\n\r\n{2}\r\n", {"{1}\r", "\r", "{2}\r"}},
      {"UnfinishedLineAtTheEndIsNotWritten", {"{1}\n{\"id\":2,\"res"}, "{1}\n", {"{1}"}},
      {"BytesThatAreNotUTF8PassUnchanged", {"\xff\xfe\x80\n", "\xc3\x28"}, "\xff\xfe\x80\n", {"\xff\xfe\x80"}},
      // An answer of megabytes is held whole: cut off, nothing of it reaches the client.
      {"LineOfMegabytesIsWrittenWhole",
       {megabytes.substr(0, 1 << 20), megabytes.substr(1 << 20), "\n"},
       megabytes + "\n",
       {megabytes}},
      {"LineOfMegabytesCutOffIsNeverWritten", {"{1}\n", megabytes.substr(0, 3 << 20)}, "{1}\n", {"{1}"}},
      // Past the bound a line goes out as it comes; cut off, it is left open: no line feed makes
      // what went out of it pass for a whole line.
      {"LongLineGoesOutAsItComes",
       {"{1}\n0123456789", "ab", "cd\n{3}\n"},
       "{1}\n0123456789abcd\n{3}\n",
       {"{1}", "01234567", "{3}"},
       8},
      {"LongLineCutOffIsLeftOpen", {"0123456789", "ab"}, "0123456789ab", {}, 8},
  };
}

class LineOutputRelay : public ::testing::TestWithParam<OutputCase> {};

TEST_P(LineOutputRelay, StandardOutputGetsWholeLinesOnly) {
  Written written;
  std::vector<std::string> seen;
  LineOutput output([&](std::string_view bytes) { written.writes.emplace_back(bytes); }, GetParam().longestHeld);
  LineOutput::Pending pending;
  for (const auto& piece : GetParam().received)
    output.relay(pending, piece, [&](std::string_view line) { seen.emplace_back(line); });
  bool cut = output.end(pending);
  EXPECT_TRUE(written.all() == GetParam().written) << written.all().size() << " bytes written";
  // The end says it cut a line exactly when standard output stops in the middle of one.
  EXPECT_EQ(cut, !written.all().empty() && written.all().back() != '\n');
  EXPECT_TRUE(seen == GetParam().seen);
}

INSTANTIATE_TEST_SUITE_P(Launcher, LineOutputRelay, ::testing::ValuesIn(outputCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A connection the agent is ending and the next one both relay answers: each line comes out whole
// whichever connection finishes one first, and the old connection's unfinished line never does.
TEST(LineOutput, TwoConnectionsNeverMixWithinALine) {
  Written written;
  LineOutput output([&](std::string_view bytes) { written.writes.emplace_back(bytes); });
  LineOutput::Pending old, next;
  output.relay(old, "{\"id\":1,", kUnseen);
  output.relay(next, "{\"id\":2}\n{\"id\":3,", kUnseen);
  output.relay(old, "\"result\":{}}\n{\"id\":4", kUnseen);
  output.relay(next, "\"result\":{}}\n", kUnseen);
  output.end(old);
  EXPECT_EQ(written.all(), "{\"id\":2}\n{\"id\":1,\"result\":{}}\n{\"id\":3,\"result\":{}}\n");
}

// Once part of a line has gone out and its connection ends before the rest comes, no byte written
// after could make that line whole: standard output takes nothing more, from any connection.
TEST(LineOutput, NothingIsWrittenAfterALineIsCutOff) {
  Written written;
  std::vector<std::string> seen;
  auto see = [&](std::string_view line) { seen.emplace_back(line); };
  LineOutput output([&](std::string_view bytes) { written.writes.emplace_back(bytes); }, 8);
  LineOutput::Pending cut, other, next;
  output.relay(other, "{\"id\":2", see);
  output.relay(cut, "0123456789", see);
  EXPECT_TRUE(output.end(cut));
  output.relay(other, "}\n{\"id\":3}\n", see);
  output.writeLines("{\"id\":4}\n");
  output.relay(next, "{\"id\":5}\nabcdefghijkl", see);
  output.relay(next, "\n", see);
  EXPECT_FALSE(output.end(other));
  EXPECT_FALSE(output.end(next));
  EXPECT_EQ(written.all(), "0123456789");
  EXPECT_TRUE(seen.empty()) << seen.size() << " lines seen as written";
}

// A line going out as it comes keeps standard output until its line feed: a line another
// connection completes meanwhile waits behind it.
TEST(LineOutput, LongLineGoingOutKeepsOtherConnectionsLinesBehindIt) {
  Written written;
  LineOutput output([&](std::string_view bytes) { written.writes.emplace_back(bytes); }, 8);
  LineOutput::Pending longOne, other;
  output.relay(longOne, "0123456789", kUnseen);
  std::atomic<bool> started{false};
  std::thread otherConnection([&] {
    started = true;
    output.relay(other, "{\"id\":2}\n", kUnseen);
  });
  while (!started) std::this_thread::yield();
  for (int i = 0; i < 2000; ++i) output.relay(longOne, "x", kUnseen);
  output.relay(longOne, "\n", kUnseen);
  otherConnection.join();
  EXPECT_EQ(written.all(), "0123456789" + std::string(2000, 'x') + "\n{\"id\":2}\n");
}

}  // namespace
}  // namespace quorlin::launcher_test
