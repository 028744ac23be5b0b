#include <gtest/gtest.h>

#include <string>

#include "quorlin-mcp-launcher/InputHold.h"

namespace quorlin::launcher_test {
namespace {

using launcher::InputHold;

std::string call(const std::string& id, const std::string& tool = "gravellion_add_item") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + tool + "\"}}\n";
}

std::string cancel(const std::string& requestID) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + requestID +
         R"(,"reason":"The client gave up"}})" + "\n";
}

// What a client wrote while no agent listened, and what the next agent gets of it: every call a
// later cancel names taken out with its cancel, and nothing else touched.
TEST(InputHoldTest, CallsACancelLaterInTheHeldBytesNamesNeverGoOn) {
  struct Case {
    const char* name;
    std::string held;
    std::string sent;
  };
  const Case cases[] = {
      {"a call and its cancel", call("1") + cancel("1"), ""},
      {"a string id", call(R"("a-1")") + cancel(R"("a-1")"), ""},
      {"a string id written with escapes", call(R"("a\u002d1")") + cancel(R"("a-1")"), ""},
      {"only the calls named", call("1") + call("2") + call("3") + cancel("3") + cancel("1"), call("2")},
      {"a cancel naming no held call stays in its place", cancel("5") + call("1") + cancel("1"), cancel("5")},
      {"every held call of the id it names", call("1") + call("1", "gravellion_get_sheet") + cancel("1"), ""},
      {"not a call of its id sent after it",
       call("1") + call("2") + call("1", "gravellion_get_sheet") + cancel("1") + call("1", "gravellion_list_sheets"),
       call("2") + call("1", "gravellion_list_sheets")},
      {"1e3 is 1000.0", call("1e3") + cancel("1000.0"), ""},
      {"a cancel before its call names nothing yet", cancel("1") + call("1"), cancel("1") + call("1")},
      {"a string does not name a number", call("6") + cancel(R"("6")"), call("6") + cancel(R"("6")")},
      {"7.0 is not 7", call("7") + cancel("7.0"), call("7") + cancel("7.0")},
      {"a notification stays",
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
       "\n" +
           cancel("1"),
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
       "\n" +
           cancel("1")},
      {"an answer from the client is no call",
       R"({"jsonrpc":"2.0","id":1,"result":{}})"
       "\n" +
           cancel("1"),
       R"({"jsonrpc":"2.0","id":1,"result":{}})"
       "\n" +
           cancel("1")},
      {"a cancel without requestId",
       call("1") + R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})"
                   "\n",
       call("1") + R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})"
                   "\n"},
      {"a cancel that is a request names nothing",
       call("1") + R"({"jsonrpc":"2.0","id":9,"method":"notifications/cancelled","params":{"requestId":1}})" + "\n",
       call("1") + R"({"jsonrpc":"2.0","id":9,"method":"notifications/cancelled","params":{"requestId":1}})" + "\n"},
      {"lines that are no JSON stay", "hello\n" + call("1") + "{\"id\":\n" + cancel("1"), "hello\n{\"id\":\n"},
      {"carriage returns",
       std::string("\r\n") + R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})" + "\r\n" + cancel("1"), "\r\n"},
      {"an unfinished last line stays", call("1") + cancel("1") + R"({"jsonrpc":"2.0","id":2,"met)",
       R"({"jsonrpc":"2.0","id":2,"met)"},
      {"no cancel at all", call("1") + call("2"), call("1") + call("2")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, and a byte at a time: a cancel is seen as its line ends, however it came.
    for (std::size_t piece : {c.held.size(), std::size_t{1}}) {
      InputHold hold;
      for (std::size_t at = 0; at < c.held.size(); at += piece) hold.append(std::string_view(c.held).substr(at, piece));
      EXPECT_EQ(hold.size(), c.sent.size());
      EXPECT_EQ(hold.take(), c.sent);
      EXPECT_TRUE(hold.empty());
    }
  }
}

// 2,000 calls held and then given up on, one by one: none goes on, the count says so, and what
// the hold counts against its bound falls back to nothing as the cancels come.
TEST(InputHoldTest, EveryCallOfALargeHeldBatchGivenUpOnIsTakenOut) {
  InputHold hold;
  std::size_t written = 0;
  for (int id = 0; id < 2000; ++id) {
    std::string one = call("\"held-" + std::to_string(id) + "\"");
    written += one.size();
    hold.append(one);
  }
  EXPECT_EQ(hold.size(), written);
  for (int id = 0; id < 2000; ++id) hold.append(cancel("\"held-" + std::to_string(id) + "\""));
  EXPECT_EQ(hold.dropped(), 2000u);
  EXPECT_EQ(hold.size(), 0u);
  EXPECT_EQ(hold.take(), "");
}

}  // namespace
}  // namespace quorlin::launcher_test
