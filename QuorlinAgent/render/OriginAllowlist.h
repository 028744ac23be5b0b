#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quorlin::render {

// The host of the Lumtara web application: its https origin is the render page's default base
// and, with and without "www.", two of the origins allowed to read the render routes.
inline constexpr std::string_view kLumtaraWebHost = "lumtara.quorlin.com";
std::string lumtaraWebOrigin();  // "https://" and the host

// The browser origins that may use the render routes and read their replies. Comparisons are
// exact and case-sensitive. Any thread.
namespace OriginAllowlist {

// The web application's two https origins and its two local development servers.
const std::set<std::string>& exactOrigins();

// True for an absent origin (no browser page), "null" (an opaque origin, which the product's own
// app may send), "quorlin-app://…" and the exact origins. An origin holding a control character
// is never allowed: it would reach a reply header as it stands.
bool isAllowed(const std::optional<std::string>& origin);

// "Access-Control-Allow-Origin" with the origin as received when it is present and allowed;
// with `preflight`, also the allowed methods and headers, whatever the origin.
std::map<std::string, std::string> corsHeaders(const std::optional<std::string>& origin, bool preflight);

}  // namespace OriginAllowlist
}  // namespace quorlin::render
