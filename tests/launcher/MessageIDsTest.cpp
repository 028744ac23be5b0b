#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "QuorlinAgent/mcp/JSONRPC.h"
#include "launcher/AgentTransport.h"
#include "quorlin-mcp-launcher/InputHold.h"
#include "quorlin-mcp-launcher/MessageIDs.h"
#include "quorlin-mcp-launcher/OwedAnswers.h"
#include "support/TemporaryHome.h"
#include "support/UnixLineClient.h"

namespace quorlin::launcher_test {
namespace {

using quorlin::testing::TemporaryHome;
using quorlin::testing::UnixLineClient;
namespace MessageIDs = launcher::MessageIDs;

// The id the agent answers a line with: the request's, or the one its refusal carries.
mcp::JSONRPCID agentsID(const std::string& line) {
  try {
    auto request = mcp::JSONRPCCodec::decodeRequest(line);
    return request.id.value_or(mcp::JSONRPCID::null());
  } catch (const mcp::JSONRPCDecodeError& refusal) {
    return refusal.id();
  }
}

// The launcher owes an answer to exactly the lines the agent answers with an id, and knows the
// agent's answer for the one it owes: the id the agent echoes reads as the request's own.
TEST(MessageIDs, TheLauncherOwesWhatTheAgentAnswersAndKnowsItsAnswer) {
  const std::string lines[] = {
      R"({"jsonrpc":"2.0","id":7,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":7.0,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":1e3,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":-0,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":"a\u002d1","method":"ping"})",
      R"({"jsonrpc":"2.0","id":"\u00fcn\u00efcode / slash","method":"ping"})",
      R"({"method":"ping","params":{"id":5},"id":6,"jsonrpc":"2.0"})",
      R"({"jsonrpc":"2.0","\u0069d":9,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":8,"method":tru})",
      R"({"jsonrpc":"2.0","id":10})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})",
      R"([{"jsonrpc":"2.0","id":11,"method":"ping"}])",
      R"({"jsonrpc":"2.0","id":12,"method":"ping")",
      R"({"jsonrpc":"2.0","id":"\ud800x","method":"ping"})",
      R"({"jsonrpc":"2.0","id":"\ud800x","method":tru})",
      "not json",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    mcp::JSONRPCID id = agentsID(line);
    auto owed = MessageIDs::requestOf(line);
    ASSERT_EQ(owed.has_value(), id.kind() != mcp::JSONRPCID::Kind::null);
    if (!owed) continue;
    std::string reply = mcp::JSONRPCCodec::encodeResponse(mcp::JSONRPCResponse(id, platform::Json::object()));
    EXPECT_EQ(MessageIDs::answerOf(reply), owed->answerKey) << reply;
    // The launcher's own answer carries the id the agent would have.
    std::string ended = launcher::OwedAnswers::connectionEndedAnswer(owed->idText);
    EXPECT_EQ(MessageIDs::answerOf(ended), owed->answerKey) << ended;
  }
}

// A cancel naming `requestID`, with the "jsonrpc" member `version` (none when empty) and the
// params' `reason`.
std::string cancelNaming(const std::string& requestID, const std::string& version = R"("2.0")",
                         const std::string& reason = R"("gave up")") {
  std::string versionMember = version.empty() ? "" : R"("jsonrpc":)" + version + ",";
  return "{" + versionMember + R"("method":"notifications/cancelled","params":{"requestId":)" + requestID +
         R"(,"reason":)" + reason + "}}";
}

// Whether a cancel names a call, for the launcher's hold and for the agent alike: the agent runs
// the calls sent together with a cancel exactly when the hold keeps them.
TEST(MessageIDs, ACancelNamesForTheHoldTheCallsItNamesForTheAgent) {
  struct Case {
    std::string callID;
    std::string cancel;
    int calls = 1;  // of that id, before the cancel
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
  };
  TemporaryHome home;
  home.makeContainer();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.calls) + " of " + c.callID + " cancelled by " + c.cancel);
    const std::string call = R"({"jsonrpc":"2.0","id":)" + c.callID +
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
