#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "launcher/LauncherProcess.h"
#include "launcher/TestUnixServer.h"
#include "quorlin-mcp-launcher/OwedAnswers.h"
#include "support/TemporaryHome.h"

namespace quorlin::launcher_test {
namespace {

using launcher::OwedAnswers;
using quorlin::testing::TemporaryHome;

const std::string kByteOrderMark = "\xEF\xBB\xBF";

// A sheet import of `size` bytes with its line feed (as small as it goes when less), as a client
// replacing a sheet of that size sends.
std::string importCall(std::size_t size, std::string_view id = "7") {
  const std::string head = R"({"jsonrpc":"2.0","id":)" + std::string(id) +
                           R"(,"method":"tools/call","params":{"name":"gravellion_import_sheet","arguments":)"
                           R"({"sheetId":"s","title":"Imported","categories":[{"name":")";
  const std::string tail = "\",\"items\":[]}]}}}\n";
  std::size_t frame = head.size() + tail.size();
  return head + std::string(size > frame ? size - frame : 0, 'c') + tail;
}

std::string notification(std::size_t padding) {
  return R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":")" + std::string(padding, 'd') +
         "\"}}\n";
}

std::string cancelOf(std::string_view id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + std::string(id) + "}}\n";
}

// Sent behind every case, and owed whatever the lines before it are.
const std::string kLastCall = importCall(0, "99");

// The client's `before` and then `line`, which the launcher sends in two parts: the agent has
// taken `before` and the first `split` bytes of `line` when the client writes the rest (the
// launcher's next send), and then goes away without answering anything. `owed` is what the
// launcher answers for them, in the order they were sent, ahead of its answer to kLastCall.
struct SplitLine {
  std::string name;
  std::string before;
  std::string line;
  std::size_t split;
  std::string owed;
};

void PrintTo(const SplitLine& row, std::ostream* out) { *out << row.name; }

std::vector<SplitLine> splitLines() {
  const std::string owed7 = OwedAnswers::connectionEndedAnswer("7");
  const std::pair<const char*, std::size_t> sizes[] = {
      {"126B", 126}, {"200KB", 200'000}, {"1200KB", 1'200'000}, {"5MB", 5'000'000}};
  std::vector<SplitLine> rows;
  for (auto [sizeName, size] : sizes) {
    const std::string call = importCall(size);
    const std::string marked = kByteOrderMark + call;
    const std::pair<const char*, std::size_t> markedSplits[] = {
        {"InTheMarkAfterOne", 1}, {"InTheMarkAfterTwo", 2},       {"AfterTheMark", 3},
        {"AfterTheBrace", 4},     {"Halfway", marked.size() / 2}, {"BeforeTheLineFeed", marked.size() - 1}};
    for (auto [splitName, split] : markedSplits)
      rows.push_back({std::string("CallAfterAByteOrderMark") + sizeName + splitName, "", marked, split, owed7});
    const std::pair<const char*, std::size_t> plainSplits[] = {
        {"AfterTheBrace", 1}, {"Halfway", call.size() / 2}, {"BeforeTheLineFeed", call.size() - 1}};
    for (auto [splitName, split] : plainSplits)
      rows.push_back({std::string("Call") + sizeName + splitName, "", call, split, owed7});
  }
  const std::string call = importCall(126);
  const std::string batch = "[" + call.substr(0, call.size() - 1) + "]\n";
  const std::string malformed = R"({"jsonrpc":"2.0","id":7,"method":tru})"
                                "\n";
  rows.insert(
      rows.end(),
      {
          // The agent's reader takes blanks before a message, and one mark at the very start of a
          // line only.
          {"CallAfterBlanksSplitInThem", "", "  \t" + call, 2, owed7},
          {"CallAfterBlanksAndAByteOrderMarkSplitInTheMark", "", "  " + kByteOrderMark + call, 3, ""},
          {"CallAfterTwoByteOrderMarksSplitBetweenThem", "", kByteOrderMark + kByteOrderMark + call, 3, ""},
          // Lines the agent answers with no id of theirs.
          {"NotificationAfterAByteOrderMark5MBSplitInTheMark", "", kByteOrderMark + notification(5'000'000), 1, ""},
          {"Notification5MBHalfway", "", notification(5'000'000), 2'500'000, ""},
          {"BatchAfterAByteOrderMarkSplitInTheMark", "", kByteOrderMark + batch, 2, ""},
          {"MalformedCallAfterAByteOrderMarkSplitInTheMark", "", kByteOrderMark + malformed, 1, ""},
          {"NoMessageSplitInTheMiddle", "", "not json at all\n", 4, ""},
          // A cancel, read as the agent reads it, takes the call it names out of what is owed.
          {"CancelAfterAByteOrderMarkSplitInTheMarkAfterOne", importCall(126, "5"), kByteOrderMark + cancelOf("5"), 1,
           ""},
          {"CancelAfterAByteOrderMarkSplitInTheMarkAfterTwo", importCall(126, "5"), kByteOrderMark + cancelOf("5"), 2,
           ""},
          {"CancelAfterAByteOrderMarkSplitAfterTheBrace", importCall(126, "5"), kByteOrderMark + cancelOf("5"), 4, ""},
          {"CancelSplitAfterTheBrace", importCall(126, "5"), cancelOf("5"), 1, ""},
          {"CancelOfAnotherCallSplitAfterTheBrace", importCall(126, "5"), kByteOrderMark + cancelOf("6"), 1,
           OwedAnswers::connectionEndedAnswer("5")},
      });
  return rows;
}

class LauncherOwedLine : public ::testing::TestWithParam<SplitLine> {
 protected:
  void SetUp() override {
    home.makeContainer();
    listener.emplace(home.socketPath());
    launcher.emplace(LauncherProcess::Options{home.childEnvironment()});
    agent = listener->accept();
    ASSERT_TRUE(agent);
    ASSERT_TRUE(launcher->waitForError("launcher: connected (gen 1)\n"));
  }

  // Writes `bytes` while the agent reads them, so that neither waits on the other however many
  // megabytes they are; true once the agent has them all, unchanged.
  bool passToTheAgent(const std::string& bytes) {
    std::thread writer([&] { EXPECT_TRUE(launcher->write(bytes)); });
    std::string received = agent->read(bytes.size());
    writer.join();
    return received == bytes;
  }

  // The launcher's output up to and with `last`, or all of it should `last` not come in time.
  std::string outputThrough(std::string_view last) {
    std::string output;
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!output.ends_with(last) && std::chrono::steady_clock::now() < deadline)
      output += launcher->read(last.size(), Timeout(100));
    return output;
  }

  TemporaryHome home;
  std::optional<UnixListener> listener;
  std::optional<LauncherProcess> launcher;
  std::optional<ServerConnection> agent;
};

// The agent is killed after it took a client's line whole and before answering it: the launcher
// answers the line for it exactly when the agent would have answered it, wherever the line was
// split between two sends, a byte order mark before it (which the agent's reader skips) or not,
// and however long it is; a cancel split so still takes the call it names out of what is owed.
TEST_P(LauncherOwedLine, ALineTheAgentTookWholeIsOwedWhereverItWasSplit) {
  const SplitLine& row = GetParam();
  ASSERT_TRUE(passToTheAgent(row.before + row.line.substr(0, row.split))) << "bytes changed on the way";
  ASSERT_TRUE(passToTheAgent(row.line.substr(row.split) + kLastCall)) << "bytes changed on the way";
  // Listener first: the launcher would otherwise reconnect to it at once.
  listener.reset();
  agent->close();

  const std::string last = OwedAnswers::connectionEndedAnswer("99");
  EXPECT_EQ(outputThrough(last), row.owed + last);
}

INSTANTIATE_TEST_SUITE_P(Launcher, LauncherOwedLine, ::testing::ValuesIn(splitLines()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quorlin::launcher_test
