/*
 * Decides which browser origins may use the render routes and builds the CORS headers that echo an
 * allowed origin back. isAllowed and corsHeaders both go through one test, echoable, which rejects
 * control characters before matching "null", the app scheme prefix or the fixed set.
 */
#include "QuorlinAgent/render/OriginAllowlist.h"

#include <algorithm>

namespace quorlin::render::OriginAllowlist {
namespace {

constexpr std::string_view kAppSchemePrefix = "quorlin-app://";

bool hasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    // C0 controls and DEL only; bytes of 0x80 and above, as in UTF-8 text, pass.
    return byte < 0x20 || byte == 0x7f;
  });
}

bool echoable(const std::string& origin) {
  if (hasControlCharacter(origin)) return false;
  return origin == "null" || origin.starts_with(kAppSchemePrefix) || exactOrigins().contains(origin);
}

}  // namespace

}  // namespace quorlin::render::OriginAllowlist

namespace quorlin::render {
std::string lumtaraWebOrigin() { return "https://" + std::string(kLumtaraWebHost); }
}  // namespace quorlin::render

namespace quorlin::render::OriginAllowlist {

const std::set<std::string>& exactOrigins() {
  static const std::set<std::string> origins{
      lumtaraWebOrigin(),
      "https://www." + std::string(kLumtaraWebHost),
      "http://localhost:5180",
      "http://localhost:5199",
  };
  return origins;
}

// An absent origin is allowed, yet corsHeaders adds no Allow-Origin header for it.
bool isAllowed(const std::optional<std::string>& origin) { return !origin || echoable(*origin); }

std::map<std::string, std::string> corsHeaders(const std::optional<std::string>& origin, bool preflight) {
  std::map<std::string, std::string> headers;
  // The origin is echoed exactly as received, never a wildcard.
  if (origin && echoable(*origin)) headers["Access-Control-Allow-Origin"] = *origin;
  if (preflight) {
    headers["Access-Control-Allow-Methods"] = "GET, POST, OPTIONS";
    headers["Access-Control-Allow-Headers"] = "content-type";
  }
  return headers;
}

}  // namespace quorlin::render::OriginAllowlist
