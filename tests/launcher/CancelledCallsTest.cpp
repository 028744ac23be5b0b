/*
 * Tests CancelledCalls::drop on a buffer of newline-separated JSON-RPC lines held for the next
 * agent. drop rewrites the string in place. The case table pairs each held text with what must
 * remain after drop. A second test checks the count drop returns over 2,000 string ids. The
 * helpers build a tools/call line and a notifications/cancelled line with the id pasted in raw.
 */
#include <gtest/gtest.h>

#include <string>

#include "quorlin-mcp-launcher/CancelledCalls.h"

namespace quorlin::launcher_test {
namespace {

using launcher::CancelledCalls;

std::string call(const std::string& id, const std::string& tool = "gravellion_add_item") {
  // The id is pasted raw, so string ids must be passed with their quotes, as in call(R"("a-1")").
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + tool + "\"}}\n";
}

std::string cancel(const std::string& requestID) {
  // Each cancel line ends with a newline, so it counts as a finished line.
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + requestID +
         R"(,"reason":"The client gave up"}})" + "\n";
}

// What a client held while no agent listened, and what the next agent gets of it: every call a
// later cancel names taken out, and nothing else touched.
TEST(CancelledCallsTest, CallsACancelLaterInTheHeldBytesNamesNeverGoOn) {
  struct Case {
    const char* name;
    std::string held;
    std::string sent;
  };
  // A cancelled call is removed, while the cancel itself stays. For example, calls 1, 2, 3
  // followed by cancels 3 and 1 leave call 2 and both cancels. An id matches only with the same
  // JSON type and the same number text, so 6 differs from "6" and 7 from 7.0. A cancel only names
  // calls before it. Notifications, client answers, cancels that carry an id, non-JSON lines and
  // an unfinished last line are all kept as they are.
  const Case cases[] = {
      {"a call and its cancel", call("1") + cancel("1"), cancel("1")},
      {"a string id", call(R"("a-1")") + cancel(R"("a-1")"), cancel(R"("a-1")")},
      {"only the calls named", call("1") + call("2") + call("3") + cancel("3") + cancel("1"),
       call("2") + cancel("3") + cancel("1")},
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
      {"lines that are no JSON stay", "hello\n" + call("1") + "{\"id\":\n" + cancel("1"),
       "hello\n{\"id\":\n" + cancel("1")},
      {"carriage returns",
       std::string("\r\n") + R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})" + "\r\n" + cancel("1"),
       "\r\n" + cancel("1")},
      {"an unfinished last line stays", call("1") + cancel("1") + R"({"jsonrpc":"2.0","id":2,"met)",
       cancel("1") + R"({"jsonrpc":"2.0","id":2,"met)"},
      {"no cancel at all", call("1") + call("2"), call("1") + call("2")},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE tags any failure with the case name. The copy is needed because drop edits its
    // argument.
    SCOPED_TRACE(c.name);
    std::string held = c.held;
    CancelledCalls::drop(held);
    EXPECT_EQ(held, c.sent);
  }
}

// 2,000 calls held and then given up on, one by one: none goes on, and the count says so.
TEST(CancelledCallsTest, EveryCallOfALargeHeldBatchGivenUpOnIsTakenOut) {
  std::string held;
  std::string cancels;
  for (int id = 0; id < 2000; ++id) {
    // The quoted ids "held-0" to "held-1999" are string ids, so each cancel names exactly one
    // call.
    held += call("\"held-" + std::to_string(id) + "\"");
    cancels += cancel("\"held-" + std::to_string(id) + "\"");
  }
  held += cancels;
  // The returned count equals the number of calls removed.
  EXPECT_EQ(CancelledCalls::drop(held), 2000u);
  // Every call is gone, and the cancels remain in their original order.
  EXPECT_EQ(held, cancels);
}

}  // namespace
}  // namespace quorlin::launcher_test
