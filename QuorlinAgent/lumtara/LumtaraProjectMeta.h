#pragma once

#include <optional>
#include <string>

#include "QuorlinAgent/platform/Clock.h"

namespace quorlin::lumtara {

// One entry of an owner's project list: the four list columns of a row, never its document.
struct LumtaraProjectMeta {
  std::string id;
  std::string title;
  platform::Date updatedAt;
  std::optional<platform::Date> syncedAt = std::nullopt;

  bool operator==(const LumtaraProjectMeta&) const = default;
};

}  // namespace quorlin::lumtara
