/*
 * Checks the functions that turn tool-call JSON into usable values: whole numbers, trimmed and
 * optionally entity-decoded text, IDs, filtered lists, scope flags copied into a request, and the
 * gravellion 400 error. Each case compares against an optional, where nullopt marks an argument
 * that can't be used.
 */
#include <gtest/gtest.h>

#include "QuorlinAgent/gravellion/GravellionToolArguments.h"

using namespace quorlin::gravellion;
using quorlin::platform::Json;

namespace {

TEST(GravellionToolArguments, IntArgumentTakesWholeNumbersBelowATrillion) {
  struct Case {
    Json value;
    std::optional<std::int64_t> result;
  };
  // The bound is strict on both sides. 999,999,999,999 and the whole double -999999999999.0 pass,
  // while 1e12 and -1e12 fail. Fractions, booleans, numeric strings, null, arrays and the largest
  // unsigned 64-bit value also give nullopt.
  const Case cases[] = {
      {12, 12},         {12.0, 12},          {-7, -7},           {999'999'999'999, 999'999'999'999},
      {12.5, {}},       {true, {}},          {"12", {}},         {1'000'000'000'000, {}},
      {-1e12, {}},      {Json(), {}},        {Json::array(), {}}, {18446744073709551615ull, {}},
      {-999999999999.0, -999'999'999'999},
  };
  for (const auto& c : cases) EXPECT_EQ(intArgument(c.value), c.result) << c.value;
}

TEST(GravellionToolArguments, TextArgumentDecodesWhenAskedThenTrims) {
  Json arguments = {{"plain", "  fx6 lut \n"},     {"entity", " Tools &amp; Parts "}, {"blank", " \t "},
                    {"number", 4},                 {"nbsp", "&nbsp;x&nbsp;"},         {"ideographic", "\u3000y\u3000"}};
  EXPECT_EQ(textArgument(arguments, "plain", false), "fx6 lut");
  // Decoding runs before trimming, so a decoded &nbsp; becomes white space that is trimmed away.
  // Without decoding, the entity text stays as sent.
  EXPECT_EQ(textArgument(arguments, "entity", true), "Tools & Parts");
  EXPECT_EQ(textArgument(arguments, "entity", false), "Tools &amp; Parts");
  EXPECT_EQ(textArgument(arguments, "blank", true), std::nullopt);
  EXPECT_EQ(textArgument(arguments, "number", true), std::nullopt);
  EXPECT_EQ(textArgument(arguments, "missing", true), std::nullopt);
  EXPECT_EQ(textArgument(arguments, "nbsp", true), "x");  // the no-break space counts as white space
  // The ideographic space is trimmed even with decoding off.
  EXPECT_EQ(textArgument(arguments, "ideographic", false), "y");
  // An arguments value that is not an object gives nullopt, like blank, non-string and missing
  // keys.
  EXPECT_EQ(textArgument(Json::array(), "plain", false), std::nullopt);
}

TEST(GravellionToolArguments, IDArgument) {
  EXPECT_EQ(idArgument(42), "42");
  // A whole number becomes its decimal text, so 7.0 gives "7". A string is decoded and trimmed, as
  // in textArgument.
  EXPECT_EQ(idArgument(7.0), "7");
  EXPECT_EQ(idArgument(" a&amp;b "), "a&b");
  EXPECT_EQ(idArgument("  "), std::nullopt);
  EXPECT_EQ(idArgument(4.5), std::nullopt);
  EXPECT_EQ(idArgument(false), std::nullopt);
  EXPECT_EQ(idArgument(Json()), std::nullopt);
}

TEST(GravellionToolArguments, ListsKeepOnlyUsableElements) {
  using Texts = std::vector<std::string>;
  using Numbers = std::vector<std::int64_t>;
  // Non-string and blank elements are dropped and the rest are trimmed, but entities are not
  // decoded. A list left empty, or a value that is not a list, gives nullopt.
  EXPECT_EQ(stringListArgument(Json::array({"shared", " ", 3, " own "})), (Texts{"shared", "own"}));
  EXPECT_EQ(stringListArgument(Json::array({" ", ""})), std::nullopt);
  EXPECT_EQ(stringListArgument(Json::array()), std::nullopt);
  EXPECT_EQ(stringListArgument("shared"), std::nullopt);
  EXPECT_EQ(stringListArgument(Json::array({"a&amp;b"})), (Texts{"a&amp;b"}));
  // Only whole numbers survive: "4", 5.5 and true are dropped, while 5.0 becomes 5.
  EXPECT_EQ(intListArgument(Json::array({3, "4", 5.0, 5.5, true})), (Numbers{3, 5}));
  EXPECT_EQ(intListArgument(Json::array({"1"})), std::nullopt);
  EXPECT_EQ(intListArgument(3), std::nullopt);
}

TEST(GravellionToolArguments, ScopeFlagsAreAlwaysSetAndTrueOnlyForTrue) {
  struct Case {
    Json arguments;
    bool shared, community;
  };
  const Case cases[] = {{Json::object(), false, false},
                        {{{"includeShared", true}}, true, false},
                        {{{"includeShared", 1}, {"includeCommunity", "true"}}, false, false},
                        {{{"includeCommunity", true}}, false, true}};
  for (const auto& c : cases) {
    Json request = {{"query", "q"}};
    // Both flags are always written, and each is true only for a JSON true; 1 and "true" count as
    // false.
    addScopeFlags(c.arguments, request);
    EXPECT_EQ(request, (Json{{"query", "q"}, {"includeShared", c.shared}, {"includeCommunity", c.community}}));
  }
}

TEST(GravellionToolArguments, BadRequestIsA400OfTheGravellionDomain) {
  auto error = gravellionBadRequest("query is required.");
  EXPECT_EQ(error.domain(), "gravellion");
  EXPECT_EQ(error.code(), 400);
  EXPECT_STREQ(error.what(), "query is required.");
}

}  // namespace
