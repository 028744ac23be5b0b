/*
 * Tests hexText, which writes each byte as two lower-case hex digits, and SHA-256, given both as a
 * raw digest and as hex text. The messages include an empty one and a million repeated 'a'
 * characters.
 */
#include "QuorlinAgent/platform/Digest.h"

#include <gtest/gtest.h>

namespace quorlin::platform {
namespace {

TEST(DigestTest, HexTextIsTwoLowerCaseDigitsPerByte) {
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

// The vectors of FIPS 180-4's examples and NIST's long message.
TEST(DigestTest, SHA256OfKnownMessages) {
  struct Case {
    std::string message;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // The failure message shows at most 60 characters, so the million-character message does not
    // flood the output.
    EXPECT_EQ(sha256Hex(c.message), c.hex) << c.message.substr(0, 60);
    // sha256 returns the raw digest of 32 bytes (256 bits), and its hexText must equal sha256Hex,
    // so both routes agree.
    EXPECT_EQ(sha256(c.message).size(), 32u);
    EXPECT_EQ(hexText(sha256(c.message)), c.hex);
  }
}

}  // namespace
}  // namespace quorlin::platform
