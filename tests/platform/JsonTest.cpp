#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Json.h"

using namespace quorlin::platform;

TEST(JsonWriter, WritesCompactSortedAndEscaped) {
  struct Case {
    Json value;
    const char* text;
  } cases[] = {
      {Json{{"z", 1}, {"a", Json{{"y", true}, {"b", nullptr}}}}, R"({"a":{"b":null,"y":true},"z":1})"},
      {Json::array({"a/b", "q\"\\", "\n\t\r\b\f", std::string("\x01\x1f", 2)}),
       R"(["a\/b","q\"\\","\n\t\r\b\f","\u0001\u001f"])"},
      {Json{{"é", "日本"}}, "{\"é\":\"日本\"}"},
      {Json::array({-3, 18446744073709551615ULL, 2.5, 0.1}), "[-3,18446744073709551615,2.5,0.1]"},
      {Json::object(), "{}"},
      {Json::array(), "[]"},
      // Long plain runs around escapes and multi-byte characters, across eight-byte words.
      {Json::array({"0123456789abcdef\"0123456/", "abcdefg\u00e9abcdefgh\x7f"}),
       "[\"0123456789abcdef\\\"0123456\\/\",\"abcdefg\u00e9abcdefgh\x7f\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(writeJson(c.value), c.text);
  // Every byte below 0x20 has its escape.
  for (int c = 0; c < 0x20; ++c) {
    std::string written = writeJson(Json::array({std::string(1, static_cast<char>(c))}));
    bool hasShortForm = c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
    EXPECT_EQ(written.size(), hasShortForm ? 6u : 10u) << c;
    // Reading the text back must give the original byte, so each escape is one the reader
    // understands.
    EXPECT_EQ(readJson(written)[0], std::string(1, static_cast<char>(c))) << c;
  }
}

// Every ASCII byte at every place of a text longer than two eight-byte words, against the
// escape written a byte at a time.
TEST(JsonWriter, EscapesEveryByteWhereverItStands) {
  auto escaped = [](unsigned char c) -> std::string {
    switch (c) {
      case '"':
        return "\\\"";
      case '\\':
        return "\\\\";
      case '/':
        return "\\/";
      case '\b':
        return "\\b";
      case '\f':
        return "\\f";
      case '\n':
        return "\\n";
      case '\r':
        return "\\r";
      case '\t':
        return "\\t";
    }
    if (c < 0x20) {
      // Seven bytes hold the backslash, 'u', four hex digits and the terminator.
      char form[7];
      std::snprintf(form, sizeof form, "\\u%04x", c);
      return form;
    }
    return std::string(1, static_cast<char>(c));
  };
  for (int c = 0; c < 0x80; ++c) {
    // Nineteen bytes is two eight-byte words plus three, so the changed byte is tried in the first
    // word, the second word and the tail.
    for (std::size_t at = 0; at < 19; ++at) {
      std::string text(19, 'a');
      text[at] = static_cast<char>(c);
      std::string expected =
          "[\"" + text.substr(0, at) + escaped(static_cast<unsigned char>(c)) + text.substr(at + 1) + "\"]";
      ASSERT_EQ(writeJson(Json::array({text})), expected) << c << " at " << at;
    }
  }
}

TEST(JsonWriter, WritesJSONAsAStringInOnePass) {
  std::string everyByte;
  for (int c = 1; c < 0x80; ++c) everyByte.push_back(static_cast<char>(c));
  const Json values[] = {
      Json{{"sheets", Json::array({Json{{"id", "a/b"}, {"title", "q\"\\"}, {"n", -2.5}}})}, {"ok", true}},
      Json::array({everyByte, "\u00e9\u65e5\U0001F600", nullptr, false, 0, 18446744073709551615ULL, 1e300}),
      Json{{everyByte, Json::object()}, {"", Json::array()}},
      Json::object(),
  };
  for (const Json& value : values) {
    // The reference writes the value, then quotes that text; the "prefix" start checks that both
    // calls append rather than replace.
    std::string twoPasses = "prefix";
    appendJsonString(twoPasses, writeJson(value));
    std::string onePass = "prefix";
    appendJsonAsString(onePass, value);
    EXPECT_EQ(onePass, twoPasses);
    // substr(6) drops "prefix", and the brackets make the text an array the reader accepts; the
    // string read back must be the written JSON.
    EXPECT_EQ(readJson("[" + onePass.substr(6) + "]")[0].get<std::string>(), writeJson(value));
  }
  // Invalid UTF-8 in a value or a key, and NaN, must throw here just as they do in writeJson.
  for (const Json& bad : {Json::array({std::string("ok\xff")}), Json{{std::string("\xc3"), 1}},
                          Json::array({std::numeric_limits<double>::quiet_NaN()})}) {
    std::string out;
    EXPECT_THROW(appendJsonAsString(out, bad), Error);
  }
}

TEST(JsonWriter, RefusesWhatJSONCannotHold) {
  // The last two texts put the invalid byte after exactly eight and sixteen plain bytes, so it
  // falls just past whole eight-byte words.
  for (const Json& bad :
       {Json(std::string("\xff")), Json{{std::string("\xc0\xaf"), 1}}, Json(std::numeric_limits<double>::quiet_NaN()),
        Json(std::numeric_limits<double>::infinity()), Json(std::string("\xed\xa0\x80")),
        Json(std::string("eight ok\xff")), Json(std::string("sixteen plain by\xc3"))})
    EXPECT_THROW(writeJson(bad), Error);
}

TEST(JsonReader, AcceptsObjectsAndArraysOnly) {
  // Whitespace around the top-level value is allowed.
  EXPECT_EQ(readJson(R"( {"a":[1]} )"), (Json{{"a", {1}}}));
  EXPECT_EQ(readJson("[]"), Json::array());
  // Refused: empty text, top-level scalars, an unclosed object, trailing text and invalid UTF-8.
  for (const char* bad : {"", "1", "\"s\"", "null", "{", "{\"a\":1}x", "{\"a\":\"\xff\"}"})
    EXPECT_THROW(readJson(bad), Error) << bad;
  // The library stops at a NUL byte; the reader does not let what follows one through.
  for (const std::string& withNul : {std::string("{}\0x", 4), std::string("[\"a\0\"]", 6), std::string("[1]\0", 4)})
    EXPECT_THROW(readJson(withNul), Error) << withNul.size();
}

TEST(JsonReader, ErrorsReadAsPlainDescriptions) {
  try {
    readJson("hello");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.domain(), kJsonErrorDomain);
    // The description must not carry the library's own "[json.exception" prefix.
    EXPECT_EQ(std::string(e.what()).find("[json.exception"), std::string::npos) << e.what();
  }
}

TEST(JsonReader, RefusesNestingPastItsBoundBeforeBuildingAnything) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Nesting exactly at the bound, default or given, is read.
  EXPECT_NO_THROW(readJson(nested(kJsonDefaultMaximumDepth)));
  EXPECT_NO_THROW(readJson(nested(10), 10));
  // 100000 unclosed '{' would also fail as bad syntax, yet must report tooDeep, so depth is
  // checked before the text is parsed.
  for (auto [text, bound] : {std::pair{nested(kJsonDefaultMaximumDepth + 1), kJsonDefaultMaximumDepth},
                             std::pair{nested(11), std::size_t{10}}, std::pair{nested(100000), std::size_t{10}},
                             std::pair{std::string(100000, '{'), std::size_t{10}}}) {
    try {
      readJson(text, bound);
      FAIL() << "read " << text.size() << " bytes";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), JsonErrorCode::tooDeep);
      EXPECT_EQ(e.message(), "JSON text nests deeper than " + std::to_string(bound) + " levels");
    }
  }
  // Brackets inside texts are no nesting; objects in arrays count as well as arrays do.
  EXPECT_NO_THROW(readJson("[\"" + std::string(1000, '[') + "\"]", 2));
  // With bound 1, escaped quotes and backslashes must not end the string early; brackets after
  // them are still text and are not counted.
  EXPECT_NO_THROW(readJson(R"(["\"[[", "\\", "\\\"[[["])", 1));
  // The object inside the array is level 2 and its array level 3, past the bound of 2.
  EXPECT_THROW(readJson(R"([{"a":[1]}])", 2), Error);
}

TEST(JsonReader, LoneSurrogateEscapesReadAsReplacementCharacters) {
  // A lone high or low surrogate escape, in a value or a key, becomes the replacement character; a
  // valid pair becomes one four-byte character.
  EXPECT_EQ(readJson(R"(["\ud83d", "\ude00x", "\ud83d\ude00", {"\udbff":1}])"),
            Json::array({"\xef\xbf\xbd", "\xef\xbf\xbdx", "\xf0\x9f\x98\x80", {{"\xef\xbf\xbd", 1}}}));
  // An escape cut short is still an error.
  EXPECT_THROW(readJson(R"(["\ud83"])"), Error);
}

TEST(JsonReader, DescriptionsNeverQuoteTheText) {
  for (const std::string bad : {"{\"a\":\"\xff\xfe\"}", "{\"\xc3\x28\":1}", "[\xff]", "[\"\\x\"]", "[-x]",
                                "{\"secret\" 1}", "[-12345e99999]"}) {
    try {
      readJson(bad);
      FAIL() << bad;
    } catch (const Error& e) {
      // Descriptions stay valid UTF-8 and hold no key, number or "last read" excerpt from the
      // input.
      EXPECT_TRUE(isValidUTF8(e.message())) << e.message();
      EXPECT_EQ(e.message().find("last read"), std::string::npos) << e.message();
      EXPECT_EQ(e.message().find("secret"), std::string::npos) << e.message();
      EXPECT_EQ(e.message().find("12345"), std::string::npos) << e.message();
    }
  }
}

TEST(JsonReader, ObjectReaderGivesNothingForAnythingButAnObject) {
  EXPECT_EQ(readJsonObject(R"( {"a":[1]} )"), (Json{{"a", {1}}}));
  EXPECT_EQ(readJsonObject("{}"), Json::object());
  // Arrays and everything readJson refuses give nullopt instead of an exception.
  for (const char* other : {"", "[]", "[{}]", "1", "\"s\"", "null", "{", "{\"a\":1}x", "{\"a\":\"\xff\"}"})
    EXPECT_EQ(readJsonObject(other), std::nullopt) << other;
}

TEST(JsonWholeNumber, ReadsWholeValuesOfTheSigned64BitRangeOnly) {
  struct Case {
    const char* text;  // one element of an array, read by the JSON reader
    std::optional<std::int64_t> expected;
  };
  // Doubles that equal a whole number count: 9.2233720368547748e18 is accepted, but 2^63 is one
  // past INT64_MAX. -2^63 is INT64_MIN exactly.
  const Case cases[] = {
      {"0", 0},
      {"-7", -7},
      {"3.0", 3},
      {"-3.0", -3},
      {"1e3", 1000},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},   // one past the range, read as unsigned
      {"18446744073709551615", std::nullopt},  // the unsigned maximum
      {"9.2e18", 9200000000000000000},
      {"9.2233720368547748e18", 9223372036854774784},  // the largest double below 2^63
      {"9.223372036854775808e18", std::nullopt},       // 2^63
      {"-9.223372036854775808e18", INT64_MIN},
      {"9.3e18", std::nullopt},
      {"-9.3e18", std::nullopt},
      {"1e300", std::nullopt},
      {"2.5", std::nullopt},
      {"-0.5", std::nullopt},
      {"\"3\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[3]", std::nullopt},
      {"{\"a\":3}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case is wrapped in an array because the reader accepts only containers.
    Json element = readJson(std::string("[") + c.text + "]").at(0);
    EXPECT_EQ(jsonWholeNumber(element), c.expected);
  }
}

TEST(JsonWholeNumber, RefusesNumbersJSONTextCannotWrite) {
  // NaN and infinities are built directly, since no JSON text can produce them.
  EXPECT_EQ(jsonWholeNumber(Json(std::nan(""))), std::nullopt);
  EXPECT_EQ(jsonWholeNumber(Json(HUGE_VAL)), std::nullopt);
  EXPECT_EQ(jsonWholeNumber(Json(-HUGE_VAL)), std::nullopt);
}
