#include "QuorlinAgent/gravellion/GravellionToolSupport.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "QuorlinAgent/gravellion/GravellionSheetPayload.h"
#include "QuorlinAgent/mcp/ToolArguments.h"
#include "QuorlinAgent/platform/Random.h"

namespace quorlin::gravellion {

platform::Error gravellionError(long long code, std::string message) {
  return platform::Error(kErrorDomain, code, std::move(message));
}

std::string newUUID() {
  std::string uuid = platform::randomUUID();
  std::transform(uuid.begin(), uuid.end(), uuid.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return uuid;
}

platform::Error gravellionBadRequest(std::string message) {
  return mcp::argumentError(kErrorDomain, std::move(message));
}

std::string decodedEntities(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  return decodeHTMLEntities(text);
}

void addScopeFlags(const platform::Json& arguments, platform::Json& request) {
  request["includeShared"] = mcp::flagArgument(mcp::argumentValue(arguments, "includeShared"));
  request["includeCommunity"] = mcp::flagArgument(mcp::argumentValue(arguments, "includeCommunity"));
}

}  // namespace quorlin::gravellion
