#include "QuorlinAgent/mcp/ToolArguments.h"

#include <gtest/gtest.h>

using namespace quorlin::mcp;
using quorlin::platform::Json;

namespace {

// A stand-in for a module's decoder: "&amp;" becomes "&" and "&sp;" a blank, so that trimming
// after decoding shows.
std::string toyDecode(std::string_view text) {
  std::string out(text);
  for (auto [from, to] : {std::pair<std::string, std::string>{"&amp;", "&"}, {"&sp;", " "}}) {
    for (auto at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size()))
      out.replace(at, from.size(), to);
  }
  return out;
}

TEST(ToolArguments, IntArgumentTakesWholeNumbersBelowATrillion) {
  struct Case {
    Json value;
    std::optional<std::int64_t> result;
  };
  const Case cases[] = {
      {12, 12},
      {12.0, 12},
      {-7, -7},
      {999'999'999'999, 999'999'999'999},
      {12.5, {}},
      {true, {}},
      {"12", {}},
      {1'000'000'000'000, {}},
      {-1e12, {}},
      {Json(), {}},
      {Json::array(), {}},
      {18446744073709551615ull, {}},
      {-999999999999.0, -999'999'999'999},
  };
  for (const auto& c : cases) EXPECT_EQ(intArgument(c.value), c.result) << c.value;
}

TEST(ToolArguments, TextArgumentDecodesWhenAskedThenTrims) {
  Json arguments = {{"plain", "  fx6 lut \n"}, {"entity", " Tools &amp; Parts "}, {"blank", " \t "}, {"number", 4},
                    {"spaced", "&sp;x&sp;"},   {"ideographic", "\u3000y\u3000"}};
  EXPECT_EQ(textArgument(arguments, "plain"), "fx6 lut");
  EXPECT_EQ(textArgument(arguments, "entity", toyDecode), "Tools & Parts");
  EXPECT_EQ(textArgument(arguments, "entity"), "Tools &amp; Parts");
  EXPECT_EQ(textArgument(arguments, "blank", toyDecode), std::nullopt);
  EXPECT_EQ(textArgument(arguments, "number", toyDecode), std::nullopt);
  EXPECT_EQ(textArgument(arguments, "missing", toyDecode), std::nullopt);
  EXPECT_EQ(textArgument(arguments, "spaced", toyDecode), "x");  // decoded first, then trimmed
  EXPECT_EQ(textArgument(arguments, "ideographic"), "y");
  EXPECT_EQ(textArgument(Json::array(), "plain"), std::nullopt);
}

TEST(ToolArguments, TextValueIsTheTextAsGiven) {
  Json arguments = {{"padded", " a "}, {"number", 4}};
  EXPECT_EQ(textValue(arguments, "padded"), " a ");
  EXPECT_EQ(textValue(arguments, "number"), std::nullopt);
  EXPECT_EQ(textOrEmpty(arguments, "missing"), "");
  EXPECT_EQ(textOrEmpty(Json("padded"), "padded"), "");
}

TEST(ToolArguments, IDArgument) {
  EXPECT_EQ(idArgument(42), "42");
  EXPECT_EQ(idArgument(7.0), "7");
  EXPECT_EQ(idArgument(" a&amp;b ", toyDecode), "a&b");
  EXPECT_EQ(idArgument(" a&amp;b "), "a&amp;b");
  EXPECT_EQ(idArgument("  "), std::nullopt);
  EXPECT_EQ(idArgument(4.5), std::nullopt);
  EXPECT_EQ(idArgument(false), std::nullopt);
  EXPECT_EQ(idArgument(Json()), std::nullopt);
}

TEST(ToolArguments, ListsKeepOnlyUsableElements) {
  using Texts = std::vector<std::string>;
  using Numbers = std::vector<std::int64_t>;
  EXPECT_EQ(stringListArgument(Json::array({"shared", " ", 3, " own "})), (Texts{"shared", "own"}));
  EXPECT_EQ(stringListArgument(Json::array({" ", ""})), std::nullopt);
  EXPECT_EQ(stringListArgument(Json::array()), std::nullopt);
  EXPECT_EQ(stringListArgument("shared"), std::nullopt);
  EXPECT_EQ(stringListArgument(Json::array({"a&amp;b"})), (Texts{"a&amp;b"}));
  EXPECT_EQ(intListArgument(Json::array({3, "4", 5.0, 5.5, true})), (Numbers{3, 5}));
  EXPECT_EQ(intListArgument(Json::array({"1"})), std::nullopt);
  EXPECT_EQ(intListArgument(3), std::nullopt);
}

TEST(ToolArguments, FlagIsTrueOnlyForTrue) {
  EXPECT_TRUE(flagArgument(true));
  for (const Json& value : {Json(false), Json(1), Json("true"), Json()}) EXPECT_FALSE(flagArgument(value)) << value;
}

TEST(ToolArguments, ARequiredTextThatIsMissingIsA400OfTheGivenDomain) {
  EXPECT_EQ(requiredTextArgument({{"query", " q "}}, "query", "lumtara"), "q");
  for (const Json& arguments : {Json::object(), Json{{"query", "  "}}, Json{{"query", 3}}}) {
    try {
      requiredTextArgument(arguments, "query", "lumtara");
      ADD_FAILURE() << arguments << " was taken";
    } catch (const quorlin::platform::Error& error) {
      EXPECT_EQ(error.domain(), "lumtara");
      EXPECT_EQ(error.code(), 400);
      EXPECT_STREQ(error.what(), "query is required.");
    }
  }
}

}  // namespace
