/*
 * Tests SnapshotCodec. encode writes canonical text: keys in sorted order at every depth, no
 * spaces, and "/" written as "\/". decode reads that text back and refuses anything but an object.
 * withTextMembers sets string members directly in stored text, and is checked against encode of
 * the edited document, so the two must agree byte for byte; input that is not exactly encode's
 * output gives nullopt.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/store/SnapshotCodec.h"

using namespace quorlin::store;
using quorlin::platform::Error;
using quorlin::platform::Json;

TEST(SnapshotCodec, EncodesCanonicalText) {
  EXPECT_EQ(SnapshotCodec::encode(Json::object()), "{}");
  // Keys b and a are written a then b, inside the nested object too, and "x/y" becomes "x\/y".
  EXPECT_EQ(SnapshotCodec::encode(Json{{"b", 1}, {"a", {{"d", "x/y"}, {"c", nullptr}}}}),
            R"({"a":{"c":null,"d":"x\/y"},"b":1})");
}

TEST(SnapshotCodec, DecodeRoundTripsAndRefusesNonObjects) {
  Json document = {{"title", "Gear / Kit"}, {"items", Json::array({1, 2.5, "é"})}};
  EXPECT_EQ(SnapshotCodec::decode(SnapshotCodec::encode(document)), document);
  EXPECT_EQ(SnapshotCodec::decode("{}"), Json::object());

  // "[1]" is valid JSON but not an object, so the codec's own domain and code 1 apply.
  try {
    SnapshotCodec::decode("[1]");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.domain(), SnapshotCodec::kErrorDomain);
    EXPECT_EQ(e.code(), 1);
    EXPECT_STREQ(e.what(), "snapshot is not a JSON object");
  }
  // These texts fail to parse at all, so the error comes from the Json domain instead.
  for (const char* text : {"", "7", "{"}) {
    try {
      SnapshotCodec::decode(text);
      FAIL() << text;
    } catch (const Error& e) {
      EXPECT_EQ(e.domain(), quorlin::platform::kJsonErrorDomain) << text;
    }
  }
}

// Members set in the stored text give the very bytes the decoded document with them set is
// written as, wherever their keys fall among the others and whatever the values hold; text that
// is not the writer's own at every depth is left to the decoder.
TEST(SnapshotCodec, TextMembersSetGiveTheBytesOfTheDocumentWithThemSet) {
  // Keys such as "ids", "tit" and "titles" sort right next to "id" and "title", so the spot each
  // member goes must follow encode's order exactly.
  const std::vector<std::pair<std::string, Json>> documents = {
      {"neither member", {{"categories", Json::array({{{"id", "c1"}, {"items", Json::array()}}})}}},
      {"both members, replaced", {{"categories", Json::array()}, {"id", "old"}, {"title", "Old / title"}}},
      {"keys around and between", {{"a", 1}, {"i", true}, {"ids", nullptr}, {"tit", 2.5}, {"titles", "x"}, {"z", {}}}},
      {"one member only", {{"title", 7}, {"é", "\"quoted\" \\ and \n"}}},
      {"members of other types", {{"id", Json::array({1, 2})}, {"title", {{"nested", "id"}}}}},
      {"empty", Json::object()},
      {"keys ordered by their text, not their escapes", {{"a/b", 1}, {"a0", 2}, {"i\u0001", 3}, {"title/", 4}}},
  };
  const std::string id = "sheet/1";
  // A quote, a slash, a non-ASCII letter and a control character, each of which must be escaped
  // just as encode escapes it.
  const std::string title = "Gear \"A\" / é \u0001";
  for (const auto& [name, document] : documents) {
    Json expected = document;
    expected["id"] = id;
    expected["title"] = title;
    // The members are passed title first, so their order in the argument must not decide their
    // order in the text.
    auto written = SnapshotCodec::withTextMembers(SnapshotCodec::encode(document), {{"title", title}, {"id", id}});
    ASSERT_TRUE(written.has_value()) << name;
    EXPECT_EQ(*written, SnapshotCodec::encode(expected)) << name;
  }

  // Each text differs from encode's output somewhere: not an object, keys out of order, trailing
  // data, truncation, empty input, nested keys out of order, a space, an unescaped slash, a
  // number's form, an escaped plain letter.
  for (const char* text : {"[1]", R"({"b":1,"a":2})", R"({"a":1} x)", R"({"a":1)", "", R"({"a":{"y":1,"x":2}})",
                           R"({"a":[1, 2]})", R"({"a":"x/y"})", R"({"a":1.50})", R"({"a":"\u0041"})"})
    EXPECT_FALSE(SnapshotCodec::withTextMembers(text, {{"id", "x"}}).has_value()) << text;
}
