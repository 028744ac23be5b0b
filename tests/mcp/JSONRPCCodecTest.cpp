#include <gtest/gtest.h>

#include "QuorlinAgent/mcp/JSONRPC.h"
#include "QuorlinAgent/platform/Error.h"

using namespace quorlin::mcp;
using quorlin::platform::Error;
using quorlin::platform::Json;

namespace {

struct DecodeFailure {
  const char* bytes;
  const char* domain;
  long long code;
  const char* message;  // nullptr: the reader's own text, not checked
};

class DecodeFailures : public ::testing::TestWithParam<DecodeFailure> {};

TEST_P(DecodeFailures, FailWithTheirDomainCodeAndText) {
  const auto& c = GetParam();
  try {
    JSONRPCCodec::decodeRequest(c.bytes);
    FAIL() << "decoded " << c.bytes;
  } catch (const Error& e) {
    EXPECT_EQ(e.domain(), c.domain) << c.bytes;
    if (c.code) {
      EXPECT_EQ(e.code(), c.code) << c.bytes;
    }
    if (c.message) {
      EXPECT_EQ(e.message(), c.message) << c.bytes;
    }
    EXPECT_FALSE(e.message().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codec, DecodeFailures,
    ::testing::Values(
        DecodeFailure{"{}", "JSONRPC", -32600, "missing jsonrpc/method"},
        DecodeFailure{R"({"jsonrpc":2.0,"method":"m"})", "JSONRPC", -32600, "missing jsonrpc/method"},
        DecodeFailure{R"({"jsonrpc":"2.0 ","method":"m"})", "JSONRPC", -32600, "missing jsonrpc/method"},
        DecodeFailure{R"({"jsonrpc":"1.0","method":"m"})", "JSONRPC", -32600, "missing jsonrpc/method"},
        DecodeFailure{R"({"jsonrpc":"2.0"})", "JSONRPC", -32600, "missing jsonrpc/method"},
        DecodeFailure{R"({"jsonrpc":"2.0","method":7})", "JSONRPC", -32600, "missing jsonrpc/method"},
        DecodeFailure{"[]", "JSONRPC", -32700, "not a JSON object"},
        DecodeFailure{R"([{"jsonrpc":"2.0","method":"m","id":1}])", "JSONRPC", -32700, "not a JSON object"},
        DecodeFailure{"hello", "JSON", 0, nullptr},
        DecodeFailure{"42", "JSON", 0, nullptr},
        DecodeFailure{"", "JSON", 0, nullptr},
        DecodeFailure{"{\"jsonrpc\":\"2.0\",\"method\":\"\xff\"}", "JSON", 0, nullptr}));

TEST(JSONRPCCodec, NotificationAndNullIdAreDistinct) {
  auto notification = JSONRPCCodec::decodeRequest(R"({"jsonrpc":"2.0","method":"ping"})");
  EXPECT_TRUE(notification.isNotification);
  EXPECT_FALSE(notification.id.has_value());
  EXPECT_EQ(notification.params, Json::object());

  auto request = JSONRPCCodec::decodeRequest(R"({"jsonrpc":"2.0","method":"ping","id":null})");
  EXPECT_FALSE(request.isNotification);
  EXPECT_EQ(request.id, JSONRPCID::null());
}

TEST(JSONRPCCodec, EmptyMethodAndUnknownKeysAreAccepted) {
  auto request = JSONRPCCodec::decodeRequest(R"({"jsonrpc":"2.0","method":"","id":1,"extra":[1]})");
  EXPECT_EQ(request.method, "");
}

TEST(JSONRPCCodec, IdsFollowTheirRules) {
  struct Case {
    const char* id;
    JSONRPCID expected;
  } cases[] = {
      {"7.9", JSONRPCID::number(7)},         {"-7.9", JSONRPCID::number(-7)},
      {"true", JSONRPCID::number(1)},        {"false", JSONRPCID::number(0)},
      {"\"7\"", JSONRPCID::string("7")},     {"{}", JSONRPCID::null()},
      {"[1]", JSONRPCID::null()},            {"9007199254740993", JSONRPCID::number(9007199254740993LL)},
      {"-9223372036854775808", JSONRPCID::number(INT64_MIN)},
      {"18446744073709551615", JSONRPCID::number(INT64_MAX)},
  };
  for (const auto& c : cases) {
    std::string message = std::string(R"({"jsonrpc":"2.0","method":"m","id":)") + c.id + "}";
    EXPECT_EQ(JSONRPCCodec::decodeRequest(message).id, c.expected) << c.id;
  }
  EXPECT_NE(JSONRPCID::string("1"), JSONRPCID::number(1));
}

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
  };
  for (const auto& c : cases) EXPECT_EQ(JSONRPCCodec::encodeResponse(c.response), c.bytes);

  JSONRPCResponse both(JSONRPCID::number(2), Json::object());
  both.error = JSONRPCError{1, "ignored", std::nullopt};
  EXPECT_EQ(JSONRPCCodec::encodeResponse(both), R"({"id":2,"jsonrpc":"2.0","result":{}})");

  JSONRPCResponse neither(JSONRPCID::number(3), Json::object());
  neither.result.reset();
  EXPECT_EQ(JSONRPCCodec::encodeResponse(neither), R"({"id":3,"jsonrpc":"2.0"})");
}

TEST(JSONRPCCodec, EncodeFailsOnTextThatIsNotUTF8) {
  JSONRPCResponse response(JSONRPCID::number(1), Json{{"t", std::string("\xc3\x28")}});
  EXPECT_THROW(JSONRPCCodec::encodeResponse(response), Error);
}

TEST(JSONRPCCodec, FrameAppendsOneLineFeed) {
  EXPECT_EQ(JSONRPCCodec::frame(""), "\n");
  EXPECT_EQ(JSONRPCCodec::frame("{}"), "{}\n");
}

TEST(JSONRPCCodec, UnframeCutsTheFirstNonEmptyLine) {
  struct Case {
    std::string buffer;
    std::optional<std::string> line;
    std::size_t consumed;
  } cases[] = {
      {"a\r\n\r\nb", "a", 3},
      {"\r\nb", std::nullopt, 0},
      {"\r\nb\n", "b", 4},
      {"\n\nX\n", "X", 4},
      {"X\rY\n", "X\rY", 4},
      {"\n\n", std::nullopt, 0},
      {"", std::nullopt, 0},
      {" \t\n", " \t", 3},
      {"\r\r\n", "\r", 3},
  };
  for (const auto& c : cases) {
    auto result = JSONRPCCodec::unframe(c.buffer);
    ASSERT_EQ(result.has_value(), c.line.has_value()) << c.buffer;
    if (!result) continue;
    EXPECT_EQ(std::string(result->body), *c.line);
    EXPECT_EQ(result->consumed, c.consumed);
  }
}

}  // namespace
