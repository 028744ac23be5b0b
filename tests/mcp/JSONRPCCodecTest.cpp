/*
 * Checks the JSON-RPC codec against exact outcomes: decodeRequest on raw bytes, failureResponse
 * for whatever decoding throws, encodeResponse down to the byte, line framing with frame and
 * unframe, and requestKind's quick reading of a message. Each decoding result is turned into one
 * line by outcome(), so a single table can hold requests, notifications and refusals together.
 * outcome() also checks that every refusal can be encoded and that its text holds only printable
 * ASCII. The tables cover the 256-level nesting limit, bytes that are not UTF-8, ids kept exactly
 * as written, valid JSON that is no request, and lone surrogate escapes.
 */
#include <gtest/gtest.h>

#include <memory>
#include <type_traits>

#include "QuorlinAgent/mcp/JSONRPC.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Json.h"

using namespace quorlin::mcp;
using quorlin::platform::Error;
using quorlin::platform::Json;

namespace {

// A message whose "params" hold arrays nested so that the whole message nests `depth` levels
// (the message object is level 1, its params level 2), with `id` before or after them.
std::string nestedRequest(std::size_t depth, const std::string& id = "1", bool idLast = false) {
  // The message object and its params count as two levels, so depth 256 gives 254 '[' and 254 ']'.
  // The depth must be at least 2, or the size_t subtraction wraps.
  std::string arrays = std::string(depth - 2, '[') + std::string(depth - 2, ']');
  std::string head = R"({"jsonrpc":"2.0","method":"tools/call",)";
  // The id is placed before params, or after them when idLast is set, to show it is recovered
  // wherever it stands.
  if (!idLast) head += R"("id":)" + id + ",";
  std::string message = head + R"("params":{"a":)" + arrays + "}";
  if (idLast) message += R"(,"id":)" + id;
  return message + "}";
}

// The id text is inserted raw, so any JSON value, valid as an id or not, can be put in the id's
// place.
std::string withID(const std::string& id) { return R"({"jsonrpc":"2.0","method":"m","id":)" + id + "}"; }

// What decoding makes of a message, as one line: "request <id as echoed>", "notification", or
// "<code> <reply id> <text>" for a refusal, with "<reader>" for the JSON reader's own wording.
std::string outcome(const std::string& bytes) {
  try {
    auto request = JSONRPCCodec::decodeRequest(bytes);
    if (request.isNotification) return "notification";
    // A request's id is echoed by encoding an empty-object reply, so the table compares the id as
    // the codec writes it back. For example, an id of 1e3 gives `request
    // {"id":1e3,"jsonrpc":"2.0","result":{}}`.
    return "request " + JSONRPCCodec::encodeResponse(JSONRPCResponse(*request.id, Json::object()));
  } catch (const JSONRPCDecodeError& e) {
    // Every refusal can be written, whatever bytes it came from.
    EXPECT_NO_THROW(JSONRPCCodec::encodeResponse(JSONRPCCodec::failureResponse(std::current_exception())));
    // Only these four texts are the codec's own; any other text comes from the JSON reader and is
    // shown as "<reader>", so the table does not depend on the reader's wording.
    bool ownText = e.message() == "not a JSON object" || e.message() == "missing jsonrpc/method" ||
                   e.message() == "id is not a string or a number" ||
                   e.message() == "JSON text nests deeper than 256 levels";
    // Each character must lie from 0x20 to 0x7e, so no byte from the input can appear in the
    // refusal's text.
    for (char c : e.message()) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "raw byte in the text: " << e.message();
    EXPECT_FALSE(e.message().empty());
    // jsonText() writes the recovered id as JSON, and gives "null" when no id could be recovered.
    return std::to_string(e.code()) + " " + e.id().jsonText() + " " + (ownText ? e.message() : "<reader>");
  }
}

TEST(JSONRPCCodec, DecodesEachMessageAsTheTableSays) {
  const std::string request = "request ";
  const std::string reply = R"(,"jsonrpc":"2.0","result":{}})";
  auto echoed = [&](const std::string& id) { return request + R"({"id":)" + id + reply; };
  struct Case {
    const char* what;
    std::string bytes;
    std::string outcome;
  } cases[] = {
      // Nesting: 256 levels are read, one more is refused with the id, wherever the id stands.
      {"depth 256", nestedRequest(256), echoed("1")},
      {"depth 257", nestedRequest(257), "-32700 1 JSON text nests deeper than 256 levels"},
      {"depth 9,300 (20 KB)", nestedRequest(9300, "\"deep\""),
       "-32700 \"deep\" JSON text nests deeper than 256 levels"},
      {"depth 9,300, id last", nestedRequest(9300, "17", true), "-32700 17 JSON text nests deeper than 256 levels"},
      {"deep objects",
       R"({"jsonrpc":"2.0","id":2,"method":"m","params":)" +
           [] {
             std::string deep;
             for (int i = 0; i < 5000; ++i) deep += R"({"a":)";
             return deep + "1" + std::string(5000, '}') + "}";
           }(),
       "-32700 2 JSON text nests deeper than 256 levels"},
      {"brackets inside a text",
       R"({"jsonrpc":"2.0","id":3,"method":"m","params":{"a":")" + std::string(1000, '[') + "\"}}", echoed("3")},
      {"deep and unreadable", std::string(300, '['), "-32700 null JSON text nests deeper than 256 levels"},
      {"deep id", R"({"jsonrpc":"2.0","method":"m","id":)" + std::string(300, '[') + std::string(300, ']') + "}",
       "-32700 null JSON text nests deeper than 256 levels"},

      // Bytes that are not UTF-8: refused with the id, and the text quotes none of them.
      {"bad byte in a value", "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"m\",\"params\":{\"a\":\"x\xff\"}}",
       "-32700 7 <reader>"},
      {"bad byte in a key", "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"m\",\"params\":{\"\xc3\x28\":1}}",
       "-32700 7 <reader>"},
      {"bad byte in the method", "{\"jsonrpc\":\"2.0\",\"method\":\"\xff\",\"id\":\"s\"}", "-32700 \"s\" <reader>"},
      {"encoded surrogate", "{\"id\":8,\"jsonrpc\":\"2.0\",\"method\":\"\xed\xa0\x80\"}", "-32700 8 <reader>"},
      {"overlong slash", "{\"id\":8,\"jsonrpc\":\"2.0\",\"method\":\"\xc0\xaf\"}", "-32700 8 <reader>"},
      {"bad byte in the id", "{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"id\":\"\xff\"}", "-32700 null <reader>"},
      {"bad byte outside any text", "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"m\",\xff}", "-32700 null <reader>"},

      // Ids: a string or a number comes back as written; any other value is refused.
      {"fraction", withID("1.7"), echoed("1.7")},
      {"exponent", withID("1e3"), echoed("1e3")},
      {"signed exponent", withID("-2.5E+10"), echoed("-2.5E+10")},
      {"negative zero", withID("-0"), echoed("-0")},
      {"largest unsigned", withID("18446744073709551615"), echoed("18446744073709551615")},
      {"past 64 bits", withID("18446744073709551616"), echoed("18446744073709551616")},
      {"below 64 bits", withID("-9223372036854775809"), echoed("-9223372036854775809")},
      {"thirty digits", withID("123456789012345678901234567890"), echoed("123456789012345678901234567890")},
      {"past a double", withID("-1e999"), "-32700 -1e999 <reader>"},
      {"number past a double elsewhere", R"({"jsonrpc":"2.0","id":5,"method":"m","params":{"a":1E400}})",
       "-32700 5 <reader>"},
      {"text", withID(R"("7")"), echoed(R"("7")")},
      {"empty text", withID(R"("")"), echoed(R"("")")},
      {"text with a slash", withID(R"("a/b")"), echoed(R"("a\/b")")},
      {"after escaped quotes", R"({"jsonrpc":"2.0","params":{"t":"q\"}\\","u":"\\\""},"method":"m","id":1.0})",
       echoed("1.0")},
      {"blanks around", R"({"jsonrpc":"2.0","method":"m","id" :	12 })", echoed("12")},
      {"last of two ids", R"({"jsonrpc":"2.0","id":1,"method":"m","id":2.50})", echoed("2.50")},
      {"escaped key", R"({"jsonrpc":"2.0","id":1,"method":"m","\u0069d":3e0})", echoed("3e0")},
      {"no id", R"({"jsonrpc":"2.0","method":"m"})", "notification"},
      {"true", withID("true"), "-32600 null id is not a string or a number"},
      {"false", withID("false"), "-32600 null id is not a string or a number"},
      {"null", withID("null"), "-32600 null id is not a string or a number"},
      {"object", withID(R"({"a":1})"), "-32600 null id is not a string or a number"},
      {"array", withID("[1]"), "-32600 null id is not a string or a number"},

      // Valid JSON that is no request is refused as such, never as a parse error.
      {"empty object", "{}", "-32600 null missing jsonrpc/method"},
      {"no jsonrpc", R"({"method":"m","id":5})", "-32600 5 missing jsonrpc/method"},
      {"jsonrpc a number", R"({"jsonrpc":2.0,"method":"m","id":5})", "-32600 5 missing jsonrpc/method"},
      {"jsonrpc with a blank", R"({"jsonrpc":"2.0 ","method":"m","id":5})", "-32600 5 missing jsonrpc/method"},
      {"jsonrpc 1.0", R"({"jsonrpc":"1.0","method":"m","id":"x"})", R"(-32600 "x" missing jsonrpc/method)"},
      {"no method", R"({"jsonrpc":"2.0","id":1e3})", "-32600 1e3 missing jsonrpc/method"},
      {"method a number", R"({"jsonrpc":"2.0","method":7,"id":5})", "-32600 5 missing jsonrpc/method"},
      {"notification without method", R"({"jsonrpc":"2.0"})", "-32600 null missing jsonrpc/method"},
      {"batch", R"([{"jsonrpc":"2.0","method":"m","id":1}])", "-32600 null not a JSON object"},
      {"empty batch", "[]", "-32600 null not a JSON object"},
      {"number", "42", "-32600 null not a JSON object"},
      {"text", R"("s")", "-32600 null not a JSON object"},
      {"literal", "null", "-32600 null not a JSON object"},

      // Bytes that are not JSON.
      {"word", "hello", "-32700 null <reader>"},
      {"nothing", "", "-32700 null <reader>"},
      {"cut short", R"({"jsonrpc":"2.0","id":4,"method":"m")", "-32700 null <reader>"},
      {"trailing bytes", R"({"jsonrpc":"2.0","id":4,"method":"m"}x)", "-32700 null <reader>"},
      {"bytes after a NUL", std::string(R"({"jsonrpc":"2.0","id":4,"method":"m"})") + std::string("\0x", 2),
       "-32700 null <reader>"},
      {"trailing comma", R"({"jsonrpc":"2.0","id":4,"method":"m",})", "-32700 null <reader>"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.bytes), c.outcome) << c.what;
}

// A valid surrogate pair decodes to its character. A lone high or low surrogate each becomes the
// replacement character. An escaped backslash makes the following "u..." plain text. The same
// rules apply in values, in keys and in a string id.
TEST(JSONRPCCodec, LoneSurrogateEscapesReadAsReplacementCharacters) {
  const std::string replacement = "\xef\xbf\xbd";
  const std::string grinning = "\xf0\x9f\x98\x80";
  struct Case {
    const char* escaped;
    std::string text;
  } cases[] = {
      {R"(\ud83d\ude00)", grinning},
      {R"(\uD83D\uDE00)", grinning},
      {R"(\ud83d)", replacement},
      {R"(\ude00)", replacement},
      {R"(a\ud83db)", "a" + replacement + "b"},
      {R"(\ud83d\ud83d\ude00)", replacement + grinning},
      {R"(\ude00\ud83d)", replacement + replacement},
      {R"(\ud83d\u0041)", replacement + "A"},
      {R"(\\ud83d)", R"(\ud83d)"},
      {R"(\\\ud83d)", "\\" + replacement},
  };
  for (const auto& c : cases) {
    // The same escape is placed once as a value ("t") and once as a key inside "k", so both paths
    // are checked.
    std::string message = std::string(R"({"jsonrpc":"2.0","method":"m","id":1,"params":{"t":")") + c.escaped +
                          R"(","k":{")" + c.escaped + R"(":1}}})";
    auto request = JSONRPCCodec::decodeRequest(message);
    EXPECT_EQ(request.params.at("t"), c.text) << c.escaped;
    EXPECT_TRUE(request.params.at("k").contains(c.text)) << c.escaped;
  }
  auto named = JSONRPCCodec::decodeRequest(R"({"jsonrpc":"2.0","method":"m","id":"cut\ud83d"})");
  EXPECT_EQ(named.id, JSONRPCID::string("cut" + replacement));
}

// A failure that is no JSONRPCDecodeError answers -32700 with its own message and a null id, and a
// null exception_ptr answers "unknown error". A JSONRPCDecodeError keeps its code and id, here the
// number text -0.
TEST(JSONRPCCodec, FailuresOtherThanDecodingAnswerParseErrorWithNullId) {
  auto reply = [](const std::exception_ptr& failure) {
    return JSONRPCCodec::encodeResponse(JSONRPCCodec::failureResponse(failure));
  };
  EXPECT_EQ(reply(std::make_exception_ptr(Error(quorlin::platform::kJsonErrorDomain, 1, "text is not valid UTF-8"))),
            R"({"error":{"code":-32700,"message":"text is not valid UTF-8"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(reply(nullptr), R"({"error":{"code":-32700,"message":"unknown error"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(
      reply(std::make_exception_ptr(JSONRPCDecodeError(-32600, "missing jsonrpc/method", JSONRPCID::numberText("-0")))),
      R"({"error":{"code":-32600,"message":"missing jsonrpc\/method"},"id":-0,"jsonrpc":"2.0"})");
}

TEST(JSONRPCCodec, EmptyMethodAndUnknownKeysAreAccepted) {
  auto request = JSONRPCCodec::decodeRequest(R"({"jsonrpc":"2.0","method":"","id":1,"extra":[1]})");
  EXPECT_EQ(request.method, "");
}

// A params value that is not an object is replaced by an empty object. A message without an id
// still decodes and keeps nested params as they are.
TEST(JSONRPCCodec, ParamsThatAreNotAnObjectBecomeEmpty) {
  for (const char* params : {"[1,2]", "\"x\"", "null", "3"}) {
    auto request =
        JSONRPCCodec::decodeRequest(std::string(R"({"jsonrpc":"2.0","method":"m","id":1,"params":)") + params + "}");
    EXPECT_EQ(request.params, Json::object()) << params;
  }
  auto request = JSONRPCCodec::decodeRequest(R"({"jsonrpc":"2.0","method":"m","params":{"a":{"b":1}}})");
  EXPECT_EQ(request.params, (Json{{"a", {{"b", 1}}}}));
}

TEST(JSONRPCCodec, EncodesExactBytes) {
  struct Case {
    JSONRPCResponse response;
    const char* bytes;
  } cases[] = {
      {JSONRPCResponse(JSONRPCID::number(1), Json{{"b", 1}, {"a", "x/y"}}),
       R"({"id":1,"jsonrpc":"2.0","result":{"a":"x\/y","b":1}})"},
      {JSONRPCResponse(JSONRPCID::string("s"), JSONRPCError{-32601, "unknown method: x", std::nullopt}),
       R"({"error":{"code":-32601,"message":"unknown method: x"},"id":"s","jsonrpc":"2.0"})"},
      {JSONRPCResponse(JSONRPCID::null(), JSONRPCError{-32700, "m", Json{{"k", true}}}),
       R"({"error":{"code":-32700,"data":{"k":true},"message":"m"},"id":null,"jsonrpc":"2.0"})"},
      {JSONRPCResponse(JSONRPCID::numberText("1e3"), Json::array()), R"({"id":1e3,"jsonrpc":"2.0","result":[]})"},
      {JSONRPCResponse(JSONRPCID::string("\xc3\xa9/"), JSONRPCError{-32603, "x", std::nullopt}),
       "{\"error\":{\"code\":-32603,\"message\":\"x\"},\"id\":\"\xc3\xa9\\/\",\"jsonrpc\":\"2.0\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(JSONRPCCodec::encodeResponse(c.response), c.bytes);

  // When a response has both a result and an error, only the result is written.
  JSONRPCResponse both(JSONRPCID::number(2), Json::object());
  both.error = JSONRPCError{1, "ignored", std::nullopt};
  EXPECT_EQ(JSONRPCCodec::encodeResponse(both), R"({"id":2,"jsonrpc":"2.0","result":{}})");

  // With neither set, only the id and jsonrpc are written.
  JSONRPCResponse neither(JSONRPCID::number(3), Json::object());
  neither.result.reset();
  EXPECT_EQ(JSONRPCCodec::encodeResponse(neither), R"({"id":3,"jsonrpc":"2.0"})");
}

// A written result the response alone holds is taken over; one shared with other replies (the
// tool list) is copied and stays as it was. Either way the bytes are the same.
TEST(JSONRPCCodec, AWrittenResultHeldAloneBecomesTheReplyAndASharedOneStays) {
  const std::string result = R"({"content":[{"text":"{\"a\":1}","type":"text"}],"isError":false})";
  const std::string expected = R"({"id":"r-1","jsonrpc":"2.0","result":)" + result + "}";

  // With room for the envelope, as a tool's result is written.
  std::string ownText;
  // Reserving room for the envelope lets the encoder build the reply inside this string's own
  // buffer; ownBytes records where that buffer is.
  ownText.reserve(result.size() + 64);
  ownText = result;
  const char* ownBytes = ownText.data();
  JSONRPCResponse alone(JSONRPCID::string("r-1"), WrittenResult(std::move(ownText)));
  std::string reply = JSONRPCCodec::encodeResponse(std::move(alone));
  EXPECT_EQ(reply, expected);
  // Taken over: the reply is written in the result's own buffer.
  EXPECT_EQ(reply.data(), ownBytes);

  // This copy keeps its own reference to the text, so encoding `sharing` must copy rather than
  // take it over.
  WrittenResult shared(result);
  JSONRPCResponse sharing(JSONRPCID::string("r-1"), shared);
  EXPECT_EQ(JSONRPCCodec::encodeResponse(std::move(sharing)), expected);
  EXPECT_EQ(shared.text(), result);
  // The text is only ever made from a string of its own: nothing const can be taken over.
  static_assert(!std::is_constructible_v<WrittenResult, std::shared_ptr<const std::string>>);
  static_assert(!std::is_constructible_v<WrittenResult, std::shared_ptr<std::string>>);
}

TEST(JSONRPCCodec, EncodeFailsOnTextThatIsNotUTF8) {
  // A result string that is not valid UTF-8 makes encodeResponse throw Error instead of writing
  // the bytes.
  JSONRPCResponse response(JSONRPCID::number(1), Json{{"t", std::string("\xc3\x28")}});
  EXPECT_THROW(JSONRPCCodec::encodeResponse(response), Error);
}

TEST(JSONRPCCodec, FrameAppendsOneLineFeed) {
  EXPECT_EQ(JSONRPCCodec::frame(""), "\n");
  EXPECT_EQ(JSONRPCCodec::frame("{}"), "{}\n");
}

// unframe skips empty lines, drops one "\r" before the "\n", and counts consumed bytes through the
// "\n". For example, "a\r\n\r\nb" gives "a" with 3 consumed. With no complete non-empty line it
// gives nullopt and consumes nothing, even the empty lines before it. An inner "\r", or blanks
// alone, still make a line.
TEST(JSONRPCCodec, UnframeCutsTheFirstNonEmptyLine) {
  struct Case {
    std::string buffer;
    std::optional<std::string> line;
    std::size_t consumed;
  } cases[] = {
      {"a\r\n\r\nb", "a", 3}, {"\r\nb", std::nullopt, 0}, {"\r\nb\n", "b", 4},
      {"\n\nX\n", "X", 4},    {"X\rY\n", "X\rY", 4},      {"\n\n", std::nullopt, 0},
      {"", std::nullopt, 0},  {" \t\n", " \t", 3},        {"\r\r\n", "\r", 3},
  };
  for (const auto& c : cases) {
    auto result = JSONRPCCodec::unframe(c.buffer);
    ASSERT_EQ(result.has_value(), c.line.has_value()) << c.buffer;
    // Nothing more to compare when no line was cut.
    if (!result) continue;
    EXPECT_EQ(std::string(result->body), *c.line);
    EXPECT_EQ(result->consumed, c.consumed);
  }
}

}  // namespace

namespace {

TEST(JSONRPCCodecRequestKindTest, NamesTheMethodAndForAToolCallItsTool) {
  using quorlin::mcp::JSONRPCCodec::requestKind;
  struct Case {
    std::string message;
    std::string kind;
  };
  // Three times the scan length, so the arguments certainly run past what requestKind reads.
  std::string longArguments(3 * quorlin::mcp::JSONRPCCodec::kKindScanBytes, 'x');
  // The name counts only if it comes before the scan ends; a name after long arguments leaves just
  // "tools/call". An escaped method, a message without a method, and bytes that are not JSON all
  // give an empty kind.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", "tools/list"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"gravellion_get_sheet","arguments":{}}})",
       "tools/call gravellion_get_sheet"},
      // The name before arguments that run past what is scanned is still found.
      {R"({"method":"tools/call","params":{"name":"import","arguments":{"text":")" + longArguments + R"("}}})",
       "tools/call import"},
      {R"({"method":"tools/call","params":{"arguments":{"text":")" + longArguments + R"("},"name":"late"}})",
       "tools/call"},
      {R"({"method":"tools\/list"})", ""},
      {R"({"id":1})", ""},
      {"not json", ""},
  };
  // The message is cut to 80 characters in failure output, since some cases are very long.
  for (const auto& c : cases) EXPECT_EQ(requestKind(c.message), c.kind) << c.message.substr(0, 80);
}

}  // namespace
