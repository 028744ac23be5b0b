#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "QuorlinAgent/platform/JsonRPCCancel.h"

using namespace quorlin::platform;

namespace {

// A cancel of request `requestId` (its JSON text), with `extra` members before the method.
std::string cancelLine(const std::string& requestId, const std::string& extra = R"("jsonrpc":"2.0",)") {
  return "{" + extra + R"("method":"notifications/cancelled","params":{"requestId":)" + requestId + "}}";
}

// A cancel whose reason nests `depth` levels, the message object counting as 1 and params as 2.
std::string cancelNesting(std::size_t depth) {
  std::size_t arrays = depth - 2;
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":)" +
         std::string(arrays, '[') + std::string(arrays, ']') + "}}";
}

// A cancel of request 1 exactly `size` bytes long, padded inside its reason.
std::string cancelOfSize(std::size_t size) {
  const std::string head = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":")";
  const std::string tail = "\"}}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

}  // namespace

// The agent's transport drops, and the launcher stops owing, exactly the calls this reading names;
// each row holds one rule of it, so a reading that loosens or tightens any rule fails a row.
TEST(JsonRPCCancel, NamesTheCancelledRequestOfAJsonRPCNotificationOnly) {
  struct Case {
    const char* what;
    std::string line;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"number id", cancelLine("7"), "n7"},
      {"string id", cancelLine(R"("abc")"), "sabc"},
      {"members in any order", R"({"params":{"requestId":"a"},"method":"notifications/cancelled","jsonrpc":"2.0"})",
       "sa"},
      {"lone surrogate in the id, repaired as the agent reads it", cancelLine(R"("\udc00")"), "s\xef\xbf\xbd"},
      {"no jsonrpc", cancelLine("7", ""), std::nullopt},
      {"jsonrpc 1.0", cancelLine("7", R"("jsonrpc":"1.0",)"), std::nullopt},
      {"jsonrpc as a number", cancelLine("7", R"("jsonrpc":2.0,)"), std::nullopt},
      {"a request, not a notification", cancelLine("7", R"("jsonrpc":"2.0","id":8,)"), std::nullopt},
      {"a null id is still an id", cancelLine("7", R"("jsonrpc":"2.0","id":null,)"), std::nullopt},
      {"another method naming the cancel elsewhere",
       R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"requestId":7,"note":"notifications/cancelled"}})",
       std::nullopt},
      {"the method's name escaped", R"({"jsonrpc":"2.0","method":"notifications\/cancelled","params":{"requestId":7}})",
       std::nullopt},
      {"params not an object", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":[7]})", std::nullopt},
      {"no params", R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", std::nullopt},
      {"no requestId", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"id":7}})", std::nullopt},
      {"requestId null", cancelLine("null"), std::nullopt},
      {"requestId true", cancelLine("true"), std::nullopt},
      {"requestId an object", cancelLine(R"({"id":7})"), std::nullopt},
      {"in a batch", "[" + cancelLine("7") + "]", std::nullopt},
      {"not JSON", cancelLine("7") + "}", std::nullopt},
      {"a NUL byte after the message", cancelLine("7") + std::string(1, '\0'), std::nullopt},
      {"nesting at the bound", cancelNesting(kJsonRPCMaximumDepth), "n1"},
      {"nesting past the bound", cancelNesting(kJsonRPCMaximumDepth + 1), std::nullopt},
      {"as long as a cancel may be", cancelOfSize(kLongestCancel), "n1"},
      {"longer than a cancel may be", cancelOfSize(kLongestCancel + 1), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cancelledRequestKey(c.line), c.key) << c.what;
}
