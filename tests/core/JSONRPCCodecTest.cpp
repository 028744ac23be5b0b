/*
 * Framing an empty payload must give a single line feed.
 */
#include <gtest/gtest.h>

#include "QuorlinAgent/core/JSONRPC.h"

using namespace quorlin::core;

TEST(JSONRPCCodec, FrameOfEmptyBytesIsOneLineFeed) { EXPECT_EQ(JSONRPCCodec::frame(""), "\n"); }
