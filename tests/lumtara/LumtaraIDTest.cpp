/*
 * Checks that LumtaraID::canonical lower-cases only a string in the hyphenated 8-4-4-4-12
 * hexadecimal layout and returns every other input unchanged. The unchanged inputs include braces,
 * no hyphens, a leading or trailing space, a non-hex character, misplaced hyphens and a short last
 * group.
 */
#include <gtest/gtest.h>

#include "QuorlinAgent/lumtara/LumtaraID.h"

using namespace quorlin::lumtara;

namespace {

TEST(LumtaraID, OnlyAStandardUUIDIsLowerCased) {
  struct Case {
    const char* id;
    const char* canonical;
  } cases[] = {
      {"3F2504E0-4F89-11D3-9A0C-0305E82C3301", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
      {"3f2504e0-4F89-11d3-9A0C-0305e82c3301", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
      {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
      {"", ""},
      {"My-Project", "My-Project"},
      {"{3F2504E0-4F89-11D3-9A0C-0305E82C3301}", "{3F2504E0-4F89-11D3-9A0C-0305E82C3301}"},
      {"3F2504E04F8911D39A0C0305E82C3301", "3F2504E04F8911D39A0C0305E82C3301"},
      {"3F2504E0-4F89-11D3-9A0C-0305E82C3301 ", "3F2504E0-4F89-11D3-9A0C-0305E82C3301 "},
      {" 3F2504E0-4F89-11D3-9A0C-0305E82C3301", " 3F2504E0-4F89-11D3-9A0C-0305E82C3301"},
      {"3F2504E0-4F89-11D3-9A0C-0305E82C330G", "3F2504E0-4F89-11D3-9A0C-0305E82C330G"},
      {"3F2504E0-4F8911D3-9A0C-0305E82C3301A", "3F2504E0-4F8911D3-9A0C-0305E82C3301A"},
      {"3F2504E0-4F89-11D3-9A0C-0305E82C33", "3F2504E0-4F89-11D3-9A0C-0305E82C33"},
  };
  // Each failure prints the input in quotes, so cases that differ only by a space stay readable.
  for (const auto& c : cases) EXPECT_EQ(LumtaraID::canonical(c.id), c.canonical) << '"' << c.id << '"';
}

}  // namespace
