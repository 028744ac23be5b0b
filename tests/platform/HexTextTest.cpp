/*
 * Checks that hexText gives two lower-case digits per byte, zero-padded from 0x00 to 0xff, and
 * empty text for empty input.
 */
#include "QuorlinAgent/platform/HexText.h"

#include <gtest/gtest.h>

namespace quorlin::platform {
namespace {

TEST(HexTextTest, EachByteIsTwoLowerCaseDigits) {
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"abc", "616263"},
      {std::string("\0\x01\x0f\x10\x7f\x80\xfe\xff", 8), "00010f107f80feff"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexText(c.bytes), c.text);
}

}  // namespace
}  // namespace quorlin::platform
