#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/AgentTransport.h"
#include "quorlin-mcp-launcher/InputHold.h"
#include "quorlin-mcp-launcher/MessageIDs.h"
#include "quorlin-mcp-launcher/OwedAnswers.h"
#include "support/TemporaryHome.h"
#include "support/UnixLineClient.h"
#include "support/procfs/ProcessReadings.h"

namespace quorlin::launcher_test {
namespace {

using quorlin::testing::TemporaryHome;
using quorlin::testing::UnixLineClient;
namespace MessageIDs = launcher::MessageIDs;

// A cancel naming `requestID`, with the "jsonrpc" member `version` (none when empty) and the
// params' `reason`.
std::string cancelNaming(const std::string& requestID, const std::string& version = R"("2.0")",
                         const std::string& reason = R"("gave up")") {
  std::string versionMember = version.empty() ? "" : R"("jsonrpc":)" + version + ",";
  return "{" + versionMember + R"("method":"notifications/cancelled","params":{"requestId":)" + requestID +
         R"(,"reason":)" + reason + "}}";
}

// The answer keys of the lines in `answers` (the agent's, or the launcher's own), sorted: lines
// answering no id (a refusal of bytes that show none) are left out.
std::vector<std::string> answerKeys(const std::string& answers) {
  std::vector<std::string> keys;
  std::istringstream lines(answers);
  for (std::string line; std::getline(lines, line);)
    if (auto key = MessageIDs::answerOf(line)) keys.push_back(*key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The launcher owes an answer to exactly the lines the agent answers with an id, and knows the
// agent's answer for each one it owes: what the launcher would write for the requests a connection
// took, were it to end before answering any, names the ids of the agent's own answers to the same
// lines sent together.
TEST(MessageIDs, TheLauncherOwesWhatTheAgentAnswersAndKnowsItsAnswer) {
  const std::string byteOrderMark = "\xEF\xBB\xBF";
  const std::vector<std::string> sentTogether[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})"},
      {R"({"jsonrpc":"2.0","id":7.0,"method":"ping"})"},
      {R"({"jsonrpc":"2.0","id":1e3,"method":"ping"})"},
      {R"({"jsonrpc":"2.0","id":-0,"method":"ping"})"},
      {R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})"},
      {R"({"jsonrpc":"2.0","id":"a\u002d1","method":"ping"})"},
      {R"({"jsonrpc":"2.0","id":"\u00fcn\u00efcode / slash","method":"ping"})"},
      {R"({"method":"ping","params":{"id":5},"id":6,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","\u0069d":9,"method":"ping"})"},
      {R"({"jsonrpc":"2.0","id":8,"method":tru})"},
      {R"({"jsonrpc":"2.0","id":10})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})"},
      {R"([{"jsonrpc":"2.0","id":11,"method":"ping"}])"},
      {R"({"jsonrpc":"2.0","id":12,"method":"ping")"},
      {R"({"jsonrpc":"2.0","id":"\ud800x","method":"ping"})"},
      {R"({"jsonrpc":"2.0","id":"\ud800x","method":tru})"},
      {"not json"},
      // The agent's reader skips a byte order mark before a message, and answers it.
      {byteOrderMark + R"({"jsonrpc":"2.0","id":7,"method":"ping"})"},
      {byteOrderMark + R"({"jsonrpc":"2.0","id":1e3,"method":"ping"})"},
      {byteOrderMark + R"({"jsonrpc":"2.0","id":8,"method":tru})"},
      // Whether the whole of it reads is not told by its top level.
      {byteOrderMark + R"({"jsonrpc":"2.0","id":8,"method":"ping","params":{"a":[1,]}})"},
      {byteOrderMark + R"({"jsonrpc":"2.0","id":"a\u002d1","method":"ping","id":1e3})"},
      // It skips one mark, at the very start of the line only; blanks before a message as well.
      {"  " + byteOrderMark + R"({"jsonrpc":"2.0","id":7,"method":"ping"})"},
      {byteOrderMark + byteOrderMark + R"({"jsonrpc":"2.0","id":7,"method":"ping"})"},
      {" \t" + std::string(R"({"jsonrpc":"2.0","id":7,"method":"ping"})")},
      // A cancel drops every call of its id that waits behind it, but one behind a byte order mark;
      // a cancel behind one is read as any other.
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", cancelNaming("7")},
      {byteOrderMark + R"({"jsonrpc":"2.0","id":7,"method":"ping"})", cancelNaming("7")},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", byteOrderMark + cancelNaming("7")},
  };
  TemporaryHome home;
  home.makeContainer();
  for (const auto& lines : sentTogether) {
    std::string sent;
    for (const std::string& line : lines) sent += line + "\n";
    SCOPED_TRACE(sent);

    launcher::OwedAnswers owed;
    std::vector<launcher::OwedAnswers::Sending> sending;
    std::size_t end = 0;
    for (const std::string& line : lines)
      if (auto each = launcher::OwedAnswers::sendingOf(line, end += line.size() + 1)) sending.push_back(*each);
    owed.sending(1, std::move(sending));
    EXPECT_EQ(owed.sent(1, sent.size()), "");

    auto transport = startNoteAgent(home.socketPath(), std::make_shared<NoteModule>());
    auto client = UnixLineClient::connect(home.socketPath().string());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->sendBytes(sent + R"({"jsonrpc":"2.0","id":"after","method":"ping"})" + "\n"));
    std::string answers;
    std::optional<std::string> line;
    while ((line = client->readLine()) && line->find(R"("after")") == std::string::npos) answers += *line + "\n";
    ASSERT_TRUE(line) << "no answer to the ping";
    // Whatever still runs answers before the stop ends its connection.
    transport->stop();
    while ((line = client->readLine())) answers += *line + "\n";

    EXPECT_EQ(answerKeys(owed.ended(1)), answerKeys(answers)) << answers;
  }
}

// The sanitizers map shadow memory far beyond any limit a test would set on the address space.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// What reading the request of `line` came to in a child process that may map no more than 64 MiB
// beyond what this one maps: 0 when it read the request of id 7, 1 when it read another or none,
// 100 and the signal when it was killed (the allocator's refusal ends it).
int readUnderAddressSpaceLimit(const std::string& line) {
  long mappedKiB = quorlin::testing::processStatusValue("VmSize").value_or(0);
  pid_t pid = ::fork();
  if (pid == 0) {
    rlim_t bound = (static_cast<rlim_t>(mappedKiB) << 10) + (rlim_t{64} << 20);
    rlimit limit{bound, bound};
    if (mappedKiB == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
    auto request = MessageIDs::requestOf(line);
    ::_exit(request && request->answerKey == "n7" ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? 100 + WTERMSIG(status) : WEXITSTATUS(status);
}

// A call of many megabytes is read for its request in the little memory its top level takes, with
// a byte order mark before it as without one: the launcher relays such a line as it comes, and
// reads it before its last bytes go to the agent.
TEST(MessageIDs, ALongCallIsReadInLittleMemoryBehindAByteOrderMarkAsWithout) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers map more address space than the limit";
  // Six megabytes of two million empty objects, each a value of its own to a reader that builds
  // them.
  std::string items = "{}";
  for (int i = 0; i < 21; ++i) items += "," + items;
  const std::string call =
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"gravellion_import_sheet",)"
      R"("arguments":{"items":[)" +
      items + "]}}}";
  ASSERT_GT(call.size(), std::size_t{6} << 20);
  EXPECT_EQ(readUnderAddressSpaceLimit(call), 0) << "plain";
  EXPECT_EQ(readUnderAddressSpaceLimit("\xEF\xBB\xBF" + call), 0) << "behind a byte order mark";
}

// Whether a cancel names a call, for the launcher's hold and for the agent alike: the agent runs
// the calls sent together with a cancel exactly when the hold keeps them.
TEST(MessageIDs, ACancelNamesForTheHoldTheCallsItNamesForTheAgent) {
  struct Case {
    std::string callID;
    std::string cancel;
    int calls = 1;  // of that id, before the cancel
    std::string beforeCall;
  };
  const Case cases[] = {
      {"7", cancelNaming("7")},
      {"7", cancelNaming("7.0")},
      {"1e3", cancelNaming("1000.0")},
      {"-0", cancelNaming("0")},
      {"6", cancelNaming(R"("6")")},
      {R"("a\u002d1")", cancelNaming(R"("a-1")")},
      {R"("A")", cancelNaming(R"("a")")},
      {"18446744073709551616", cancelNaming("1.8446744073709552e19")},
      {"7", cancelNaming("7", "")},
      {"7", cancelNaming("7", R"("1.0")")},
      {"7", cancelNaming("7", R"("2.0")", R"("\ud800")")},
      {R"("\ud800x")", cancelNaming(R"("\ud800x")")},
      {R"("\ud800x")", cancelNaming(R"("\ufffdx")")},
      {"7", cancelNaming("7"), 2},
      {"7", cancelNaming("7"), 1, "\xEF\xBB\xBF"},
      {"7", "\xEF\xBB\xBF" + cancelNaming("7")},
  };
  TemporaryHome home;
  home.makeContainer();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.calls) + " of " + c.beforeCall + c.callID + " cancelled by " + c.cancel);
    const std::string call = c.beforeCall + R"({"jsonrpc":"2.0","id":)" + c.callID +
                             R"(,"method":"tools/call","params":{"name":"note_add","arguments":{"note":"1"}}})" + "\n";
    std::string sent;
    for (int i = 0; i < c.calls; ++i) sent += call;
    sent += c.cancel + "\n";
    launcher::InputHold hold;
    hold.append(sent);
    std::string held = hold.take();
    int heldCalls = 0;
    for (std::size_t at = 0; (at = held.find("note_add", at)) != std::string::npos; ++at) ++heldCalls;

    auto notes = std::make_shared<NoteModule>();
    auto transport = startNoteAgent(home.socketPath(), notes);
    auto client = UnixLineClient::connect(home.socketPath().string());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->sendBytes(sent + R"({"jsonrpc":"2.0","id":"after","method":"ping"})" + "\n"));
    std::optional<std::string> line;
    while ((line = client->readLine()) && line->find(R"("after")") == std::string::npos) {
    }
    ASSERT_TRUE(line) << "no answer to the ping";
    // The stop lets a call that runs finish first.
    transport->stop();
    auto stored = notes->stored();
    EXPECT_EQ(stored.count(1) == 1 ? stored[1] : 0, heldCalls);
  }
}

}  // namespace
}  // namespace quorlin::launcher_test
