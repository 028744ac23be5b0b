/*
 * Checks that argumentError builds an error carrying the given domain, code 400, and the message
 * as what().
 */
#include "QuorlinAgent/mcp/ToolArguments.h"

#include <gtest/gtest.h>

using namespace quorlin::mcp;

namespace {

TEST(ToolArguments, AnArgumentErrorIsA400OfTheGivenDomain) {
  auto error = argumentError("lumtara", "query is required.");
  EXPECT_EQ(error.domain(), "lumtara");
  EXPECT_EQ(error.code(), 400);
  EXPECT_STREQ(error.what(), "query is required.");
}

}  // namespace
