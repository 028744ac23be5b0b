#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorlin::platform {

// URL helpers: splitting a URL into the parts the agent looks at, percent-encoding and -decoding.
// No state: any thread may call them.
//
//   auto parts = urlParts("quorlin://callback?code=x");  // scheme "quorlin", host "callback"
//   std::string query = "id=" + percentEncoded(id);

// The scheme and host of a URL as RFC 3986 splits it, each as written (no case change, no
// decoding). Nothing is checked beyond the split: a caller that refuses blanks or other
// characters checks the text first.
struct URLParts {
  // The text before the first ":" when it is a scheme (a letter, then letters, digits, "+",
  // "-" and "."); absent otherwise.
  std::optional<std::string> scheme;
  // After the scheme (or at the start when there is none), the text after "//" up to the first
  // "/", "?" or "#"; absent without "//".
  std::optional<std::string> authority;
  // The authority without the user information (up to the last "@") and the port: an IP literal
  // keeps its brackets and ends at "]". Absent without an authority or when a "[" is not closed;
  // empty when the authority names no host.
  std::optional<std::string> host;
};
URLParts urlParts(std::string_view url);

// True when every byte is one RFC 3986 allows somewhere in a URL, "%" included: no blank,
// control character, byte beyond ASCII, nor any of "\"<>\\^`{|}".
bool isURLText(std::string_view text);

// An absolute URL as libcurl reads it (only the schemes curl speaks; no scheme is guessed).
struct AbsoluteURL {
  std::string scheme;               // as written
  std::string host;                 // as written, an IPv6 literal in brackets
  std::optional<std::string> port;  // in decimal, the scheme's default when none is written
  bool hasCredentials = false;      // a user or password is written, even an empty one
};
// Nothing when curl refuses the text or it holds a NUL byte.
std::optional<AbsoluteURL> absoluteURL(std::string_view text);

// A service path under a configured base address, joined as text (no URL resolution, so a
// path configured in the base stays in front). Every trailing "/" of the base goes, so a base
// written with or without one gives the same address; an empty base stays empty. A path that
// does not start with "/" (an empty one too) gets one in front.
//
//   joinedURL("https://example.com/app//", "/api/x") == "https://example.com/app/api/x"
//   joinedURL("https://example.com", "api/x") == "https://example.com/api/x"
std::string joinedURL(std::string_view base, std::string_view path);

// Percent-encoding: each byte outside the kept set as "%" and two upper-case hexadecimal
// digits. Kept: RFC 3986's unreserved characters (ASCII letters and digits, "-", ".", "_",
// "~") and the ASCII characters of `alsoKept`.
std::string percentEncoded(std::string_view text, std::string_view alsoKept = {});

// The same, also keeping each well-formed UTF-8 scalar that is a letter, mark or number of any
// script (Unicode general categories L, M and N): the value form of a form-encoded body.
std::string percentEncodedKeepingAlphanumerics(std::string_view text);

// Percent-decoding of any bytes; "+" stays "+". Nothing for a "%" not followed by two
// hexadecimal digits.
std::optional<std::string> percentDecoded(std::string_view text);

}  // namespace quorlin::platform
