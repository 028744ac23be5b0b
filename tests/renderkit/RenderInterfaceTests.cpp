/*
 * Fixes the exact texts of RenderError and RenderCancelled, when two RenderErrors compare equal,
 * and how RenderProgress turns a frame index and a frame count into a fraction.
 */
#include <gtest/gtest.h>

#include "LumtaraRenderKit/render/RenderCancelled.h"
#include "LumtaraRenderKit/render/RenderError.h"
#include "LumtaraRenderKit/render/RenderProgress.h"

namespace quorlin::renderkit {
namespace {

TEST(RenderError, DescriptionsAreExact) {
  const std::pair<RenderError, const char*> rows[] = {
      {RenderError::meshBuildFailed("mesh m1: localMatrix must have 16 entries"),
       "[render] mesh build failed: mesh m1: localMatrix must have 16 entries"},
      {RenderError::meshBuildFailed(""), "[render] mesh build failed: "},
      {RenderError::metalRendererNotImplemented(),
       "[render] MetalShotRenderer is the RISKGATE escape hatch and is not implemented yet"},
  };
  for (const auto& [error, description] : rows) {
    SCOPED_TRACE(description);
    EXPECT_EQ(error.description(), description);
    // what() returns the same text as description().
    EXPECT_STREQ(error.what(), description);
  }
  EXPECT_EQ(RenderCancelled().description(), "[render] render cancelled");
}

TEST(RenderError, EqualWhenCaseAndPayloadAre) {
  EXPECT_EQ(RenderError::meshBuildFailed("a"), RenderError::meshBuildFailed("a"));
  EXPECT_FALSE(RenderError::meshBuildFailed("a") == RenderError::meshBuildFailed("b"));
  // Errors of different cases are unequal, even when one of them carries an empty payload.
  EXPECT_FALSE(RenderError::meshBuildFailed("") == RenderError::metalRendererNotImplemented());
}

TEST(RenderProgress, FractionOfFrames) {
  struct Row {
    RenderProgress progress;
    double fraction;
  };
  // fraction counts the reported frame as done, (frameIndex + 1) / frameCount: 4 of 10 gives 5/10
  // = 0.5 and 99 of 100 gives 1.0, while a count of zero or below gives 1.0.
  const Row rows[] = {
      {{0, 1}, 1.0}, {{4, 10}, 0.5}, {{0, 100}, 0.01}, {{99, 100}, 1.0}, {{3, 0}, 1.0}, {{0, -5}, 1.0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.progress.frameIndex << " of " << row.progress.frameCount);
    EXPECT_DOUBLE_EQ(row.progress.fraction(), row.fraction);
  }
}

}  // namespace
}  // namespace quorlin::renderkit
