#include "QuorlinAgent/recents/RecentItem.h"

#include "QuorlinAgent/platform/Url.h"

namespace quorlin::recents {

std::optional<std::string> RecentItem::deepLinkURL() const {
  std::string scheme = app == QuorlinApp::lumtara ? "lumtara" : "gravellion";
  // Everything but the unreserved characters is escaped, so an id can never end the query value
  // early ("&", "#") or change its meaning ("+", "=").
  return scheme + "://open?id=" + platform::percentEncoded(id);
}

}  // namespace quorlin::recents
