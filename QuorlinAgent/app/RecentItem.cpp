#include "QuorlinAgent/app/RecentItem.h"

namespace quorlin::app {
namespace {

// Everything but RFC 3986's unreserved characters is escaped, so an id can never end the query
// value early ("&", "#") or change its meaning ("+", "=").
std::string percentEncodeQueryValue(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                      byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved) {
      encoded.push_back(c);
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[byte >> 4]);
      encoded.push_back(kHex[byte & 0x0f]);
    }
  }
  return encoded;
}

}  // namespace

std::optional<std::string> RecentItem::deepLinkURL() const {
  std::string scheme = app == QuorlinApp::lumtara ? "lumtara" : "gravellion";
  return scheme + "://open?id=" + percentEncodeQueryValue(id);
}

}  // namespace quorlin::app
