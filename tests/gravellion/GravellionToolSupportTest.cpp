/*
 * Checks the helpers shared by the web-service tools. These are usableText and usableTexts,
 * addScopeFlags fed from arguments read through mcp::readArguments, and gravellionBadRequest.
 */
#include "QuorlinAgent/gravellion/GravellionToolSupport.h"

#include <gtest/gtest.h>

#include "QuorlinAgent/gravellion/GravellionAttachmentTools.h"

using namespace quorlin::gravellion;
using quorlin::platform::Json;

namespace {

// Argument text the web-service tools send: entities decoded when asked, then trimmed.
TEST(GravellionToolSupport, UsableTextIsEntityDecodedThenTrimmed) {
  EXPECT_EQ(usableText(" Tools &amp; Parts ", true), "Tools & Parts");
  EXPECT_EQ(usableText("&nbsp;x&nbsp;", true), "x");  // the no-break space is white space
  EXPECT_EQ(usableText(" a&amp;b ", false), "a&amp;b");
  EXPECT_EQ(usableText(" \n ", true), std::nullopt);
  EXPECT_EQ(usableText(std::nullopt, true), std::nullopt);
  EXPECT_EQ(decodedEntities("no entities"), "no entities");
  // Blank entries are dropped after trimming, and nullopt comes back when none remain.
  EXPECT_EQ(usableTexts(std::vector<std::string>{" own ", "", "  "}), (std::vector<std::string>{"own"}));
  EXPECT_EQ(usableTexts(std::vector<std::string>{" "}), std::nullopt);
}

TEST(GravellionToolSupport, ScopeFlagsAreAlwaysSetAndTrueOnlyForTrue) {
  struct Case {
    Json arguments;
    bool shared, community;
  };
  const Case cases[] = {{Json::object(), false, false},
                        {{{"includeShared", true}}, true, false},
                        {{{"includeShared", 1}, {"includeCommunity", "true"}}, false, false},
                        {{{"includeCommunity", true}}, false, true}};
  for (const auto& c : cases) {
    // Reading through FindArguments gives the same false value for a missing or non-boolean flag
    // as reading the raw JSON.
    auto read = quorlin::mcp::readArguments<GravellionAttachmentTools::FindArguments>(c.arguments);
    Json request = {{"query", "q"}};
    addScopeFlags(read.includeShared, read.includeCommunity, request);
    EXPECT_EQ(request, (Json{{"query", "q"}, {"includeShared", c.shared}, {"includeCommunity", c.community}}));
  }
}

TEST(GravellionToolSupport, BadRequestIsA400OfTheGravellionDomain) {
  auto error = gravellionBadRequest("query is required.");
  // Compared with kErrorDomain rather than a literal, so the test follows the constant.
  EXPECT_EQ(error.domain(), kErrorDomain);
  EXPECT_EQ(error.code(), 400);
  EXPECT_STREQ(error.what(), "query is required.");
}

}  // namespace
