#include "QuorlinAgent/net/HTTPRequestParser.h"

#include <limits>
#include <string>

#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/platform/Text.h"

namespace quorlin::net {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr auto kLargestLength = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// A header line splits at the first colon that ends a non-empty piece; colons in front of the
// name are dropped and everything after the split, colons included, is the value. A line
// without both pieces is no header. Returns the name, in lower case, of a line that has one.
// A name with a blank or tab in it (one before the colon above all) makes the head unusable:
// a peer that reads it as another header than we do would frame the request otherwise.
std::optional<std::string> addHeader(std::string_view line, std::map<std::string, std::string>& headers,
                                     bool& unusable) {
  std::size_t nameStart = line.find_first_not_of(':');
  if (nameStart == std::string_view::npos) return std::nullopt;
  std::size_t colon = line.find(':', nameStart);
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view rawName = line.substr(nameStart, colon - nameStart);
  if (rawName.find_first_of(" \t") != std::string_view::npos) unusable = true;
  std::string name = platform::asciiLowercased(rawName);
  if (colon + 1 < line.size()) headers[name] = platform::trimmedBlanks(line.substr(colon + 1));
  return name;
}

// A line feed without its carriage return. Such a line never ends a head cut at CR LF, so a
// client that ends its lines so would wait for a reply until the head's deadline; it is refused
// at once instead.
bool hasBareLineFeed(std::string_view bytes) {
  for (std::size_t at = bytes.find('\n'); at != std::string_view::npos; at = bytes.find('\n', at + 1))
    if (at == 0 || bytes[at - 1] != '\r') return true;
  return false;
}

struct Head {
  HTTPRequest request;
  // Framing headers are counted line by line: the map keeps only the last of each name, and a
  // second Content-Length, even one without a value, makes the body's end ambiguous.
  int contentLengthLines = 0;
  bool transferEncoded = false;
};

// The request line cuts at every single blank; it needs a method and a path.
bool requestLineUsable(std::string_view requestLine) { return requestLine.find(' ') != std::string_view::npos; }

std::optional<Head> parseHead(std::string_view head) {
  if (!platform::isValidUTF8(head)) return std::nullopt;
  std::size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  if (!requestLineUsable(requestLine)) return std::nullopt;
  // The pieces after the path are the version.
  std::size_t blank = requestLine.find(' ');
  std::string_view afterMethod = requestLine.substr(blank + 1);
  Head parsed;
  parsed.request.method = std::string(requestLine.substr(0, blank));
  parsed.request.path = std::string(afterMethod.substr(0, afterMethod.find(' ')));
  bool unusable = false;
  while (lineEnd != std::string_view::npos) {
    std::size_t lineStart = lineEnd + 2;
    lineEnd = head.find("\r\n", lineStart);
    auto name = addHeader(
        head.substr(lineStart, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - lineStart),
        parsed.request.headers, unusable);
    if (name == "content-length") ++parsed.contentLengthLines;
    if (name == "transfer-encoding") parsed.transferEncoded = true;
  }
  if (unusable) return std::nullopt;
  return parsed;
}

// Whether the complete lines of a head still arriving can begin a request: they are UTF-8 and
// the first has a method and a path. A head that fails here fails whole too, so it is refused
// at once instead of being waited for.
bool headSoFarUsable(std::string_view bytes) {
  std::size_t lastLineEnd = bytes.rfind("\r\n");
  if (lastLineEnd == std::string_view::npos) return true;
  std::string_view lines = bytes.substr(0, lastLineEnd);
  return platform::isValidUTF8(lines) && requestLineUsable(lines.substr(0, lines.find("\r\n")));
}

// The body length: 0 without the header, else decimal digits alone. Nothing for a length that
// is repeated, empty, signed, not such a number or beyond 63 bits: a peer that read "+46" as no
// length, or as another, would find the next request where we find the body.
std::optional<std::uint64_t> readContentLength(const Head& head) {
  if (head.contentLengthLines == 0) return 0;
  if (head.contentLengthLines > 1) return std::nullopt;
  auto found = head.request.headers.find("content-length");
  if (found == head.request.headers.end()) return std::nullopt;  // the line had no value
  std::string_view text = found->second;
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  for (char digit : text) {
    auto d = static_cast<std::uint64_t>(digit - '0');
    if (value > (kLargestLength - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace

HTTPRequestParser::Inspection HTTPRequestParser::inspect(std::string_view bytes, std::size_t maxHeadBytes,
                                                         std::size_t maxBodyBytes) {
  // A head within the limit ends inside the first maxHeadBytes + 4 bytes; when those are all
  // there without its end, no later byte can complete it.
  bool beyondHeadLimit = maxHeadBytes < bytes.size() && bytes.size() - maxHeadBytes >= kHeadEnd.size();
  std::string_view searched = bytes.substr(0, beyondHeadLimit ? maxHeadBytes + kHeadEnd.size() : bytes.size());
  std::size_t headEnd = searched.find(kHeadEnd);
  if (headEnd == std::string_view::npos) {
    if (hasBareLineFeed(searched) || !headSoFarUsable(searched)) return {Status::badHead};
    return {beyondHeadLimit ? Status::headTooLarge : Status::incomplete};
  }

  if (hasBareLineFeed(bytes.substr(0, headEnd))) return {Status::badHead};
  auto head = parseHead(bytes.substr(0, headEnd));
  if (!head) return {Status::badHead};
  // Chunked and other transfer codings are not decoded; reading such a body as empty would
  // answer a request that was never seen whole.
  if (head->transferEncoded) return {Status::transferEncoding};

  auto length = readContentLength(*head);
  std::size_t bodyStart = headEnd + kHeadEnd.size();
  if (!length || *length > kLargestLength - bodyStart) return {Status::badContentLength};
  if (*length > maxBodyBytes) return {Status::bodyTooLarge};

  Inspection inspection{Status::incomplete, std::move(head->request), bodyStart, *length};
  if (bytes.size() - bodyStart < *length) return inspection;
  inspection.status = Status::complete;
  inspection.request->body = std::string(bytes.substr(bodyStart, static_cast<std::size_t>(*length)));
  return inspection;
}

std::optional<HTTPRequest> HTTPRequestParser::parse(std::string_view bytes) {
  constexpr auto kUnlimited = std::numeric_limits<std::size_t>::max();
  Inspection inspection = inspect(bytes, kUnlimited, kUnlimited);
  if (inspection.status != Status::complete) return std::nullopt;
  return std::move(inspection.request);
}

bool HTTPRequestParser::expectsContinue(const HTTPRequest& head) {
  auto found = head.headers.find("expect");
  return found != head.headers.end() && platform::equalsIgnoringASCIICase(found->second, "100-continue");
}

}  // namespace quorlin::net
