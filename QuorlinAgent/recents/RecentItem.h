#pragma once

#include <optional>
#include <string>

#include "QuorlinAgent/platform/Clock.h"
#include "QuorlinAgent/recents/QuorlinApp.h"

namespace quorlin::recents {

// One sheet or project the user opened recently, as the recents views show it.
struct RecentItem {
  std::string id;
  QuorlinApp app;
  std::string title;
  std::string subtitle;
  platform::Date updatedAt;

  // The item's identity is the product's id alone.
  const std::string& identity() const { return id; }

  // "<gravellion|lumtara>://open?id=<id>", the id percent-encoded as a query value.
  std::optional<std::string> deepLinkURL() const;

  bool operator==(const RecentItem&) const = default;
};

}  // namespace quorlin::recents
