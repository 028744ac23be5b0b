#include <gtest/gtest.h>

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
  };
  for (const auto& c : cases) EXPECT_EQ(writeJson(c.value), c.text);
}

TEST(JsonWriter, RefusesWhatJSONCannotHold) {
  for (const Json& bad : {Json(std::string("\xff")), Json{{std::string("\xc0\xaf"), 1}},
                          Json(std::numeric_limits<double>::quiet_NaN()),
                          Json(std::numeric_limits<double>::infinity()), Json(std::string("\xed\xa0\x80"))})
    EXPECT_THROW(writeJson(bad), Error);
}

TEST(JsonReader, AcceptsObjectsAndArraysOnly) {
  EXPECT_EQ(readJson(R"( {"a":[1]} )"), (Json{{"a", {1}}}));
  EXPECT_EQ(readJson("[]"), Json::array());
  for (const char* bad : {"", "1", "\"s\"", "null", "{", "{\"a\":1}x", "{\"a\":\"\xff\"}"})
    EXPECT_THROW(readJson(bad), Error) << bad;
}

TEST(JsonReader, ErrorsReadAsPlainDescriptions) {
  try {
    readJson("hello");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.domain(), "JSON");
    EXPECT_EQ(std::string(e.what()).find("[json.exception"), std::string::npos) << e.what();
  }
}

TEST(JsonReader, ObjectReaderGivesNothingForAnythingButAnObject) {
  EXPECT_EQ(readJsonObject(R"( {"a":[1]} )"), (Json{{"a", {1}}}));
  EXPECT_EQ(readJsonObject("{}"), Json::object());
  for (const char* other : {"", "[]", "[{}]", "1", "\"s\"", "null", "{", "{\"a\":1}x", "{\"a\":\"\xff\"}"})
    EXPECT_EQ(readJsonObject(other), std::nullopt) << other;
}
