#include "QuorlinAgent/platform/Base64.h"

#include <gtest/gtest.h>

#include <string>

namespace quorlin::platform {
namespace {

std::string everyByte() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

// The vectors of RFC 4648 section 10, plus bytes that land on the two alphabets' differences.
TEST(Base64Test, BothFormsEncodeTheStandardVectorsAndReadThemBack) {
  struct Case {
    std::string bytes;
    const char* standard;
    const char* url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
      {std::string("\0\xff\xfe", 3), "AP/+", "AP_-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.standard);
    EXPECT_EQ(base64URLEncode(c.bytes), c.url);
    EXPECT_EQ(base64Decode(c.standard), c.bytes) << c.standard;
    EXPECT_EQ(base64URLDecode(c.url), c.bytes) << c.url;
  }
  EXPECT_EQ(base64Decode(base64Encode(everyByte())), everyByte());
  EXPECT_EQ(base64URLDecode(base64URLEncode(everyByte())), everyByte());
}

TEST(Base64Test, MalformedTextDecodesToNothing) {
  for (const char* text :
       {"Zg", "Zg=", "Z===", "====", "=Zg=", "Zg=A", "Zg==Zg==", "Zm9-", "Zm9_", "Zm9 ", "Zm9\n", "Zm9v\xc3\xa9Zg"}) {
    EXPECT_EQ(base64Decode(text), std::nullopt) << text;
  }
  // No padding can complete a remainder of one character; other strays fail as above.
  for (const char* text : {"Zm9vY", "Z", "Zm9v!A", "Zm 9v", "Zg=A"}) {
    EXPECT_EQ(base64URLDecode(text), std::nullopt) << text;
  }
  EXPECT_EQ(base64Decode(std::string("Zm\0v", 4)), std::nullopt);
}

}  // namespace
}  // namespace quorlin::platform
