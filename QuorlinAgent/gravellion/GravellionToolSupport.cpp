/*
 * Small helpers shared by the sheet tools and the web-service tools: errors in the "gravellion"
 * domain, upper-case UUIDs for new ids, entity decoding of argument text, and trimming of optional
 * argument texts and lists. usableTexts reuses usableText without decoding, so list elements are
 * trimmed but any entities in them stay as sent.
 */
#include "QuorlinAgent/gravellion/GravellionToolSupport.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "QuorlinAgent/gravellion/GravellionSheetPayload.h"
#include "QuorlinAgent/mcp/ToolArguments.h"
#include "QuorlinAgent/platform/Random.h"
#include "QuorlinAgent/platform/Text.h"

namespace quorlin::gravellion {

platform::Error gravellionError(long long code, std::string message) {
  return platform::Error(kErrorDomain, code, std::move(message));
}

std::string newUUID() {
  std::string uuid = platform::randomUUID();
  // Each character is cast through unsigned char because std::toupper on a negative char is
  // undefined. Hex digits a-f become A-F and the dashes stay.
  std::transform(uuid.begin(), uuid.end(), uuid.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return uuid;
}

platform::Error gravellionBadRequest(std::string message) {
  return mcp::argumentError(kErrorDomain, std::move(message));
}

std::string decodedEntities(std::string_view text) {
  // Text without an '&' is copied as it is, and the decoder is skipped.
  if (text.find('&') == std::string_view::npos) return std::string(text);
  return decodeHTMLEntities(text);
}

void addScopeFlags(bool includeShared, bool includeCommunity, platform::Json& request) {
  request["includeShared"] = includeShared;
  request["includeCommunity"] = includeCommunity;
}

std::optional<std::string> usableText(const std::optional<std::string>& text, bool decode) {
  if (!text) return std::nullopt;
  // Decoding comes before trimming, so white space that decoding produces at either end is trimmed
  // as well.
  std::string trimmed = platform::trimmedWhitespaceAndNewlines(decode ? decodedEntities(*text) : *text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::vector<std::string>> usableTexts(const std::optional<std::vector<std::string>>& texts) {
  if (!texts) return std::nullopt;
  std::vector<std::string> kept;
  for (const auto& text : *texts)
    if (auto usable = usableText(text, false)) kept.push_back(std::move(*usable));
  // An absent list, an empty list, or one whose every element trims to empty all give nothing.
  if (kept.empty()) return std::nullopt;
  return kept;
}

}  // namespace quorlin::gravellion
