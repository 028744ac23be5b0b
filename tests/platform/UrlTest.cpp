/*
 * Table-driven checks of the URL helpers: urlParts splits text as written, isURLText screens
 * characters, absoluteURL parses absolute addresses, joinedURL appends a path to a base, and three
 * percent codecs escape or unescape bytes. Each case streams its input on failure so a broken row
 * names itself, and ASSERT is used where later checks would read an empty optional.
 */
#include "QuorlinAgent/platform/Url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorlin::platform {
namespace {

using Text = std::optional<std::string>;

// Scheme and host keep their case; the authority runs from "//" to the first "/", "?" or "#"; the
// host drops everything up to the last "@" and any port, keeps IPv6 brackets, and is absent when a
// bracket is left open; a scheme must start with a letter, and "//host:1/path" still yields an
// authority without one.
TEST(UrlTest, PartsAreSplitAsWrittenWithoutDecoding) {
  struct Case {
    const char* url;
    Text scheme;
    Text authority;
    Text host;
  } cases[] = {
      {"quorlin://callback?code=abc&state=s", "quorlin", "callback", "callback"},
      {"QUORLIN://Callback", "QUORLIN", "Callback", "Callback"},
      {"https://user:pw@Example.com:8443/secret/path?token=t#f", "https", "user:pw@Example.com:8443", "Example.com"},
      {"https://a@b@host/", "https", "a@b@host", "host"},
      {"http://[::1]:80/x", "http", "[::1]:80", "[::1]"},
      {"http://[::1/x", "http", "[::1", std::nullopt},
      {"http:///path", "http", "", ""},
      {"http://host#frag/ment", "http", "host", "host"},
      {"mailto:someone@example.com", "mailto", std::nullopt, std::nullopt},
      {"a+b-c.d:rest", "a+b-c.d", std::nullopt, std::nullopt},
      {"no-scheme-here", std::nullopt, std::nullopt, std::nullopt},
      {"1abc://host", std::nullopt, std::nullopt, std::nullopt},
      {"://host", std::nullopt, std::nullopt, std::nullopt},
      {"//host:1/path", std::nullopt, "host:1", "host"},
      {"", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto parts = urlParts(c.url);
    EXPECT_EQ(parts.scheme, c.scheme) << c.url;
    EXPECT_EQ(parts.authority, c.authority) << c.url;
    EXPECT_EQ(parts.host, c.host) << c.url;
  }
}

// Each refused row adds one character outside RFC 3986's set: whitespace, a control, DEL, a
// non-ASCII byte, or a delimiter such as "|", quote, "<", backslash, brace, "^" or backquote.
// Empty text passes, and the NUL row is built with its length so the zero stays in the string.
TEST(UrlTest, URLTextHoldsOnlyWhatRFC3986Allows) {
  struct Case {
    std::string text;
    bool url;
  } cases[] = {
      {"https://a.example/c?d=%20&e=f#g", true},
      {"", true},
      {"a b", false},
      {"a\nb", false},
      {"a\tb", false},
      {"caf\u00E9", false},
      {"a|b", false},
      {"a\"b", false},
      {"a<b>", false},
      {"a\\b", false},
      {"a{b}", false},
      {"a^b", false},
      {"a`b", false},
      {"a\177b", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isURLText(c.text), c.url) << c.text;
}

// The scheme comes back lowercase while the host keeps its case, a missing port is filled from the
// scheme (443 for https, 80 for http), and a user or a password alone sets hasCredentials. The
// 20-character row keeps its zero byte, which makes the whole text refused.
TEST(UrlTest, AbsoluteURLsAsCurlReadsThem) {
  struct Case {
    std::string text;
    bool absolute;
    const char* scheme;
    const char* host;
    Text port;
    bool credentials;
  } cases[] = {
      {"https://auth.quorlin.com", true, "https", "auth.quorlin.com", "443", false},
      {"http://127.0.0.1:4000/x?y", true, "http", "127.0.0.1", "4000", false},
      {"HTTP://LOCALHOST", true, "http", "LOCALHOST", "80", false},
      {"http://[::1]:8080", true, "http", "[::1]", "8080", false},
      {"https://user@host.test", true, "https", "host.test", "443", true},
      {"https://:pw@host.test", true, "https", "host.test", "443", true},
      {"auth.quorlin.com/path", false, "", "", std::nullopt, false},
      {"quorlin://callback", false, "", "", std::nullopt, false},
      {std::string("https://a.test\0.evil", 20), false, "", "", std::nullopt, false},
      {"", false, "", "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto url = absoluteURL(c.text);
    ASSERT_EQ(url.has_value(), c.absolute) << c.text;
    if (!url) continue;
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->hasCredentials, c.credentials) << c.text;
  }
}

TEST(UrlTest, JoinedURLDropsTrailingSlashesOfTheBaseAndKeepsItsPath) {
  struct Case {
    const char* base;
    const char* path;
    const char* url;
  } cases[] = {
      {"https://example.com", "/api/x", "https://example.com/api/x"},
      {"https://example.com/", "/api/x", "https://example.com/api/x"},
      {"https://example.com///", "/api/x", "https://example.com/api/x"},
      {"https://example.com/app/", "/api/x", "https://example.com/app/api/x"},
      {"https://example.com", "api/x", "https://example.com/api/x"},
      {"https://example.com//", "api/x", "https://example.com/api/x"},
      {"https://example.com", "/?render=1", "https://example.com/?render=1"},
      {"https://example.com", "//x", "https://example.com//x"},
      {"https://example.com/", "", "https://example.com/"},
      {"", "/api/x", "/api/x"},
      {"///", "/api/x", "/api/x"},
      {"", "api/x", "/api/x"},
      {"", "", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinedURL(c.base, c.path), c.url) << c.base << " + " << c.path;
}

// Unreserved ASCII stays; every other byte becomes "%" and two uppercase hex digits, so "é" turns
// into its two UTF-8 bytes "%C3%A9", even when it is passed as a kept character.
TEST(UrlTest, PercentEncodingKeepsUnreservedAndTheAskedCharacters) {
  // RFC 3986 query characters except "&", "+" and "=", so a value still cannot split or alter a
  // form field.
  constexpr const char* kQueryKeeps = "!$'()*,;:@/?";
  struct Case {
    std::string text;
    std::string alsoKept;
    std::string encoded;
  } cases[] = {
      {"a+b/c=d", "", "a%2Bb%2Fc%3Dd"},
      {"id with space", "", "id%20with%20space"},
      {"x&y#z", "", "x%26y%23z"},
      {"A-Z.a_z~09", "", "A-Z.a_z~09"},
      {"\u00E9", "", "%C3%A9"},
      {std::string("\0\xff", 2), "", "%00%FF"},
      {"quorlin://callback", kQueryKeeps, "quorlin://callback"},
      {"openid profile email", kQueryKeeps, "openid%20profile%20email"},
      {"a&b=c+d", kQueryKeeps, "a%26b%3Dc%2Bd"},
      {"\u00E9", "\u00E9", "%C3%A9"},  // only ASCII can be kept
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percentEncoded(c.text, c.alsoKept), c.encoded) << c.text;
}

// Unlike percentEncoded, non-ASCII letters, combining marks and numbers in valid UTF-8 stay, while
// ASCII follows the unreserved rule, so ":" and "/" are escaped; anything else, including a cut
// sequence, is escaped byte by byte.
TEST(UrlTest, FormValuesKeepLettersMarksAndNumbersOfAnyScript) {
  struct Case {
    std::string text;
    std::string encoded;
  } cases[] = {
      {"a+b/c=d", "a%2Bb%2Fc%3Dd"},
      {"quorlin://callback", "quorlin%3A%2F%2Fcallback"},
      {"x y&z", "x%20y%26z"},
      {"A-Z.a_z~09", "A-Z.a_z~09"},
      {"caf\u00E9", "caf\u00E9"},                    // a non-ASCII letter stays
      {"e\u0301", "e\u0301"},                        // so does a combining mark
      {"\u0663\u00BD\u2167", "\u0663\u00BD\u2167"},  // and numbers: Arabic-Indic three, one half, Roman eight
      {"\u65E5\u672C", "\u65E5\u672C"},
      {"\u2019", "%E2%80%99"},          // punctuation does not
      {"\U0001F600", "%F0%9F%98%80"},   // nor an emoji
      {"\u00A0", "%C2%A0"},             // nor a no-break space
      {std::string("\xff", 1), "%FF"},  // nor a stray byte
      {"\342\202a", "%E2%82a"},         // a cut sequence is escaped byte by byte
  };
  for (const auto& c : cases) EXPECT_EQ(percentEncodedKeepingAlphanumerics(c.text), c.encoded) << c.text;
}

// Every "%" needs two hex digits of either case after it or the result is nullopt; "+" stays a
// plus rather than becoming a space, and "%00" yields a zero byte.
TEST(UrlTest, PercentDecodingRefusesBrokenEscapes) {
  struct Case {
    std::string text;
    Text decoded;
  } cases[] = {
      {"a%20b", "a b"},     {"a+b", "a+b"},      {"%C3%a9", "\u00E9"},  {"%00", std::string("\0", 1)}, {"", ""},
      {"%4", std::nullopt}, {"%", std::nullopt}, {"%zz", std::nullopt}, {"ok%2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(percentDecoded(c.text), c.decoded) << c.text;
}

}  // namespace
}  // namespace quorlin::platform
