#include "QuorlinAgent/gravellion/GravellionToolSupport.h"

#include <gtest/gtest.h>

#include "QuorlinAgent/mcp/ToolArguments.h"

using namespace quorlin::gravellion;
using quorlin::platform::Json;

namespace {

// The tools hand decodedEntities to the shared readers: entities are decoded, then trimmed.
TEST(GravellionToolSupport, ArgumentTextIsEntityDecodedThenTrimmed) {
  Json arguments = {{"entity", " Tools &amp; Parts "}, {"nbsp", "&nbsp;x&nbsp;"}, {"id", " a&amp;b "}};
  EXPECT_EQ(quorlin::mcp::textArgument(arguments, "entity", decodedEntities), "Tools & Parts");
  EXPECT_EQ(quorlin::mcp::textArgument(arguments, "nbsp", decodedEntities), "x");  // the no-break space is white space
  EXPECT_EQ(quorlin::mcp::idArgument(arguments["id"], decodedEntities), "a&b");
  EXPECT_EQ(decodedEntities("no entities"), "no entities");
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
    Json request = {{"query", "q"}};
    addScopeFlags(c.arguments, request);
    EXPECT_EQ(request, (Json{{"query", "q"}, {"includeShared", c.shared}, {"includeCommunity", c.community}}));
  }
}

TEST(GravellionToolSupport, BadRequestIsA400OfTheGravellionDomain) {
  auto error = gravellionBadRequest("query is required.");
  EXPECT_EQ(error.domain(), kErrorDomain);
  EXPECT_EQ(error.code(), 400);
  EXPECT_STREQ(error.what(), "query is required.");
}

}  // namespace
