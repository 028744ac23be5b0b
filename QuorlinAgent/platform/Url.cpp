/*
 * URL helpers: a hand-written split into scheme, authority and host that validates nothing, a
 * character check for URL text, full parsing of absolute URLs through libcurl's CURLU API, path
 * joining, and percent-encoding and decoding. urlParts and absoluteURL are independent: only the
 * latter rejects malformed URLs.
 */
#include "QuorlinAgent/platform/Url.h"

#include <curl/curl.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace quorlin::platform {
namespace {

// RFC 3986 scheme characters: a letter first, then letters, digits, "+", "-" or ".".
bool isSchemeCharacter(char c, bool first) {
  bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The RFC 3986 unreserved set, which is never escaped.
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void appendEscaped(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  // Upper-case hex: a space becomes "%20".
  out += kHex[byte >> 4];
  out += kHex[byte & 15];
}

// General categories L, M and N: letters, marks and numbers of any script.
bool isAlphanumeric(UChar32 c) { return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct CurlURLCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> curlPart(CURLU* url, CURLUPart which, unsigned flags) {
  char* text = nullptr;
  // curl allocates the part and curl_free releases it; an absent part, such as no port, gives
  // nothing.
  if (curl_url_get(url, which, &text, flags) != CURLUE_OK || !text) return std::nullopt;
  std::string result(text);
  curl_free(text);
  return result;
}

}  // namespace

URLParts urlParts(std::string_view url) {
  URLParts parts;
  auto colon = url.find(':');
  bool hasScheme = colon != std::string_view::npos && colon > 0;
  // Any scheme-shaped prefix counts: "localhost:8080/x" gives scheme "localhost", and without "//"
  // after it nothing more is filled.
  for (std::size_t i = 0; hasScheme && i < colon; ++i) hasScheme = isSchemeCharacter(url[i], i == 0);
  std::string_view rest = url;
  if (hasScheme) {
    parts.scheme = std::string(url.substr(0, colon));
    rest = url.substr(colon + 1);
  }
  if (!rest.starts_with("//")) return parts;
  std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  parts.authority = std::string(authority);
  // Everything up to the last "@" is user information and is dropped before the host is read.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return parts;
    // An IPv6 literal keeps its brackets, "[::1]"; an unclosed "[" leaves the host empty.
    parts.host = std::string(authority.substr(0, close + 1));
  } else {
    // Otherwise the host ends at the first ":", where a port begins.
    parts.host = std::string(authority.substr(0, authority.find(':')));
  }
  return parts;
}

bool isURLText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    // Controls, space, DEL and every non-ASCII byte are rejected.
    if (byte <= 0x20 || byte >= 0x7f) return false;
    return std::string_view("\"<>\\^`{|}").find(c) == std::string_view::npos;
  });
}

std::optional<AbsoluteURL> absoluteURL(std::string_view text) {
  // A NUL would end the C string handed to curl early, so such text is refused.
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, CurlURLCleanup> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = curlPart(url.get(), CURLUPART_SCHEME, 0);
  auto host = curlPart(url.get(), CURLUPART_HOST, 0);
  if (!scheme || !host) return std::nullopt;
  // CURLU_DEFAULT_PORT makes curl report the scheme's default port when the URL names none.
  AbsoluteURL parts{*scheme, *host, curlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT), false};
  parts.hasCredentials = curlPart(url.get(), CURLUPART_USER, 0) || curlPart(url.get(), CURLUPART_PASSWORD, 0);
  return parts;
}

std::string joinedURL(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url(base);
  if (!path.starts_with('/')) url += '/';
  url += path;
  return url;
}

std::string percentEncoded(std::string_view text, std::string_view alsoKept) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // `alsoKept` applies to ASCII bytes only: percentEncoded("a b/c", "/") gives "a%20b/c".
    bool kept = isUnreserved(c) || (c < 0x80 && alsoKept.find(static_cast<char>(c)) != std::string_view::npos);
    if (kept) out += static_cast<char>(c);
    else appendEscaped(out, c);
  }
  return out;
}

std::string percentEncodedKeepingAlphanumerics(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  auto length = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  std::string out;
  out.reserve(text.size());
  for (int32_t position = 0; position < length;) {
    if (bytes[position] < 0x80) {
      if (isUnreserved(bytes[position])) out += static_cast<char>(bytes[position]);
      else appendEscaped(out, bytes[position]);
      ++position;
      continue;
    }
    int32_t start = position;
    UChar32 c;
    U8_NEXT(bytes, position, length, c);
    // A byte that is not well-formed UTF-8 is escaped alone; the ones after it are read anew.
    if (c < 0) {
      appendEscaped(out, bytes[start]);
      position = start + 1;
      continue;
    }
    // Alphanumeric scalars stay as raw UTF-8, others are escaped byte by byte: "é" stays, "€" (a
    // symbol) becomes "%E2%82%AC".
    if (isAlphanumeric(c)) out.append(text.substr(start, position - start));
    else
      for (int32_t k = start; k < position; ++k) appendEscaped(out, bytes[k]);
  }
  return out;
}

std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two characters must follow "%": "%4" gives nothing, "%41" gives "A".
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // Decoded bytes are not checked, so the result may hold NUL or bytes that are not UTF-8.
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

}  // namespace quorlin::platform
