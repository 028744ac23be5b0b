#include "QuorlinAgent/platform/Text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quorlin::platform {
namespace {

TEST(TextTest, ASCIILowerCaseLeavesEveryOtherByte) {
  struct Case {
    std::string text;
    std::string lower;
  } cases[] = {
      {"QUORLIN", "quorlin"},
      {"MiXeD-123_@[`{", "mixed-123_@[`{"},
      {"\u00C9CLAIRAGE", "\u00C9clairage"},  // "É" is no ASCII letter
      {"A\377B", "a\377b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(asciiLowercased(c.text), c.lower) << c.text;
  EXPECT_TRUE(equalsIgnoringASCIICase("Authorization", "authorization"));
  EXPECT_FALSE(equalsIgnoringASCIICase("\u00C9", "\u00E9"));
  EXPECT_FALSE(equalsIgnoringASCIICase("cookie", "cookies"));
}

// Keys, builds and lengths: a sign and ASCII digits only, within 64 bits.
TEST(TextTest, DecimalIntegersAreASignAndASCIIDigitsOnly) {
  const struct {
    const char* text;
    std::optional<std::int64_t> integer;
  } cases[] = {
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"0042", 42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-4", std::nullopt},
      {"4 2", std::nullopt},
      {" 42", std::nullopt},
      {"42a", std::nullopt},
      {"4.2", std::nullopt},
      {"1.2.3", std::nullopt},
      {"\u0664\u0662", std::nullopt},  // Arabic-Indic digits
  };
  for (const auto& c : cases) EXPECT_EQ(decimalInteger(c.text), c.integer) << c.text;
}

// Ports, address octets and bounds: ASCII digits only, within the range asked for.
TEST(TextTest, WholeNumbersAreASCIIDigitsOnlyWithinTheirRange) {
  const struct {
    const char* text;
    std::uint64_t least, most;
    std::optional<std::uint64_t> number;
  } cases[] = {
      {"8080", 1, 65535, 8080},
      {"1", 1, 65535, 1},
      {"65535", 1, 65535, 65535},
      {"0", 0, 255, 0},
      {"007", 0, 255, 7},
      {"0", 1, 65535, std::nullopt},      // below the range
      {"65536", 1, 65535, std::nullopt},  // above it
      {"18446744073709551615", 0, UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", 0, UINT64_MAX, std::nullopt},  // past 64 bits
      {"99999999999999999999999", 0, 255, std::nullopt},
      {"", 0, 255, std::nullopt},
      {"+8", 0, 255, std::nullopt},
      {"-8", 0, 255, std::nullopt},
      {"-0", 0, 255, std::nullopt},
      {" 8", 0, 255, std::nullopt},
      {"8 ", 0, 255, std::nullopt},
      {"8a", 0, 255, std::nullopt},
      {"0x8", 0, 255, std::nullopt},
      {"8.0", 0, 255, std::nullopt},
      {"\u0668", 0, 255, std::nullopt},  // an Arabic-Indic eight
  };
  for (const auto& c : cases)
    EXPECT_EQ(wholeNumber<std::uint64_t>(c.text, c.least, c.most), c.number)
        << c.text << " in " << c.least << "..." << c.most;
  // The value comes back in the type asked for, checked against its range before it is narrowed.
  EXPECT_EQ(wholeNumber<std::uint16_t>("65535", 0, 65535), std::optional<std::uint16_t>(65535));
  EXPECT_EQ(wholeNumber<std::uint16_t>("65536", 0, 65535), std::nullopt);
  EXPECT_EQ(wholeNumber<std::uint8_t>("256", 0, 255), std::nullopt);
}

TEST(TextTest, UnicodeLowerCaseMapsScalarByScalar) {
  struct Case {
    std::string text;
    std::string lower;
  } cases[] = {
      {"TOOLS & \u00C9clairage \u00C4\u00D6", "tools & \u00E9clairage \u00E4\u00F6"},
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C3"},  // simple mapping: no final sigma
      {"\u0130", "i"},                                           // one scalar stays one
      {"\uFF21\u0410", "\uFF41\u0430"},                          // full-width and Cyrillic letters
      {"A\377\303B", "a\377\303b"},
  };
  for (const auto& c : cases) EXPECT_EQ(lowercased(c.text), c.lower) << c.text;
}

TEST(TextTest, EachTrimTakesItsOwnKindOfWhiteSpace) {
  struct Case {
    std::string text;
    std::string ascii;
    std::string blanks;
    std::string whitespaceAndNewlines;
  } cases[] = {
      {" \t\n Tools \u00A0\u3000", "Tools \u00A0\u3000", "\n Tools", "Tools"},
      {"   ", "", "", ""},
      {"a b", "a b", "a b", "a b"},
      {"\r\nvalue\v\f", "value", "\r\nvalue\v\f", "value"},
      {"\u2028x\u0085", "\u2028x\u0085", "\u2028x\u0085", "x"},
      {"\u2003\u202Fx\u205F\u1680", "\u2003\u202Fx\u205F\u1680", "x", "x"},
      // A zero-width space is a format character, not white space.
      {"\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},
      // A byte that is not UTF-8 stops the trim on its side.
      {std::string(" \xff x \xc3 ", 7), std::string("\xff x \xc3", 5), std::string("\xff x \xc3", 5),
       std::string("\xff x \xc3", 5)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimmedASCIIWhitespace(c.text), c.ascii) << c.text;
    EXPECT_EQ(trimmedBlanks(c.text), c.blanks) << c.text;
    EXPECT_EQ(trimmedWhitespaceAndNewlines(c.text), c.whitespaceAndNewlines) << c.text;
  }
}

TEST(TextTest, PrefixCountsUserPerceivedCharacters) {
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // man ZWJ woman ZWJ girl
  const std::string france = "\U0001F1EB\U0001F1F7";
  const std::string germany = "\U0001F1E9\U0001F1EA";
  const std::string thumbsUp = "\U0001F44D\U0001F3FD";  // with a skin tone modifier
  const std::string keycapOne = "1\uFE0F\u20E3";
  const std::string gak = "\u1100\u1161\u11A8";  // one Hangul syllable as three jamo
  const std::string eAcuteCircumflex = "e\u0301\u0302";
  struct Case {
    std::string text;
    std::size_t count;
    std::string prefix;
  } cases[] = {
      {"abcdef", 3, "abc"},
      {"ab", 160, "ab"},
      {"abc", 0, ""},
      {"e\u0301fg", 2, "e\u0301f"},
      {"\u00E9\u00E9\u00E9", 2, "\u00E9\u00E9"},
      {eAcuteCircumflex + "f", 1, eAcuteCircumflex},
      {"a\r\nb", 2, "a\r\n"},
      {"\r\n\r\n", 1, "\r\n"},
      {family + "x", 1, family},
      {family + family, 1, family},
      {france + germany, 1, france},
      {france + germany + "!", 2, france + germany},
      {thumbsUp + "x", 1, thumbsUp},
      {keycapOne + "2", 1, keycapOne},
      {gak + "\u1100\u1161", 1, gak},
      {"\uD55C\uAD6D\uC5B4", 2, "\uD55C\uAD6D"},
      {std::string(300, 'x'), 160, std::string(160, 'x')},
      {"\377\376ab", 2, "\377\376"},
  };
  for (const auto& c : cases) EXPECT_EQ(prefixCharacters(c.text, c.count), c.prefix) << c.text << " / " << c.count;
}

TEST(TextTest, BodyTextIsTheBytesOnlyWhenUTF8) {
  EXPECT_EQ(bodyText("{\"error\":\"caf\u00E9\"}"), "{\"error\":\"caf\u00E9\"}");
  EXPECT_EQ(bodyText(std::string("\xff", 1)), "");
  EXPECT_EQ(bodyText(std::string("ok\xc3", 3)), "");
}

TEST(TextTest, CanonicalEquivalenceIgnoresNormalFormOnly) {
  struct Case {
    std::string a;
    std::string b;
    bool equivalent;
  } cases[] = {
      {"Caf\u00E9", "Cafe\u0301", true},  // NFC and NFD
      {"\u00C5ngstr\u00F6m", "A\u030Angstro\u0308m", true},
      {"\u212B", "\u00C5", true},                // the Ångström sign is the letter
      {"\uAC00", "\u1100\u1161", true},          // a Hangul syllable and its jamo
      {"a\u0323\u0307", "a\u0307\u0323", true},  // combining marks in canonical order
      {"Caf\u00E9", "Cafe", false},
      {"Tools", "tools", false},   // no case folding
      {"Tools", " Tools", false},  // no trimming
      {"\uFB01", "fi", false},     // a compatibility ligature is not canonical
      {std::string("\xff", 1), std::string("\xff", 1), true},
      {std::string("\xff", 1), std::string("\xfe", 1), false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicallyEquivalent(c.a, c.b), c.equivalent) << c.a << " / " << c.b;
    EXPECT_EQ(canonicallyEquivalent(c.b, c.a), c.equivalent) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace quorlin::platform

namespace quorlin::platform {
namespace {

TEST(TextTest, ControlCharactersAreEscapedSoTheTextStaysOneLine) {
  struct Case {
    std::string text, escaped;
  } cases[] = {
      {"plain \u00e9 \u2014 \\ \"", "plain \u00e9 \u2014 \\ \""},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {std::string("\0\x1b\x7f", 3), "\\u0000\\u001b\\u007f"},
      {"\u0085\u009f\u00a0", "\\u0085\\u009f\u00a0"},
      {"\u2028\u2029\u2027", "\\u2028\\u2029\u2027"},
      {"\xc2", "\xc2"},  // a cut sequence stays as it is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(escapedControlCharacters(c.text), c.escaped);
  }
}

}  // namespace
}  // namespace quorlin::platform
