/*
 * Backs the Rendering settings page. It reads and writes the cache switch through the preferences,
 * and measures and clears through its own RenderCache. The cache size and the clear error are kept
 * here, and each change to them notifies the kChanged observers.
 */
#include "QuorlinAgent/app/RenderingTabModel.h"

#include <cmath>
#include <cstdio>

#include "QuorlinAgent/platform/Error.h"

namespace quorlin::app {

RenderingTabModel::RenderingTabModel(std::shared_ptr<AgentPreferences> preferences, render::RenderCache cache)
    : preferences_(std::move(preferences)), cache_(std::move(cache)) {}

void RenderingTabModel::setCacheEnabled(bool on) {
  preferences_->mutate([on](AgentPreferences::Snapshot& snapshot) { snapshot.renderCacheEnabled = on; });
}

std::string RenderingTabModel::caption(const std::filesystem::path& folder, const std::filesystem::path& home) {
  std::string shown = folder.string();
  std::string homeText = home.string();
  // Home is replaced only as a whole leading folder: with home /home/u, /home/u/.cache/r becomes
  // ~/.cache/r, while /home/uv/r stays in full.
  if (!homeText.empty() && shown.rfind(homeText + "/", 0) == 0) shown = "~" + shown.substr(homeText.size());
  return "Finished clips live in " + shown +
         ", capped at 2 GB (oldest deleted first). Re-downloading an unchanged shot is then instant \u2014 no "
         "re-render.";
}

std::string RenderingTabModel::caption() const {
  // An unset HOME gives an empty home, so the folder is shown in full.
  const char* home = std::getenv("HOME");
  return caption(cache_.directory(), home ? home : "");
}

void RenderingTabModel::refreshSize() { observers_.assign(kChanged, cacheSizeBytes_, cache_.totalSizeBytes()); }

void RenderingTabModel::clearCache() {
  // The previous error is dropped before trying, so a successful clear shows none.
  observers_.assign(kChanged, clearError_, std::nullopt);
  try {
    cache_.clear();
  } catch (...) {
    observers_.assign(kChanged, clearError_, std::optional(platform::describe(std::current_exception())));
  }
  // The size is measured after a failed clear too, so it shows what is left.
  refreshSize();
}

std::string RenderingTabModel::fileSize(std::int64_t bytes) {
  // Below 1000 the exact byte count is shown, singular for 1.
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  const char* units[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int unit = -1;
  // Divides by 1000 per step, stopping at TB; for example, 2,500,000 becomes 2.5 after two steps,
  // giving MB.
  while (value >= 1000 && unit < 3) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  double rounded = std::round(value * 10) / 10;
  // Whole values and values of 100 or more drop the decimal: 1000 gives "1 KB", 125,400,000 gives
  // "125 MB", and 2,500,000 gives "2.5 MB".
  if (rounded == std::floor(rounded) || rounded >= 100) {
    std::snprintf(text, sizeof text, "%.0f %s", std::round(value), units[unit]);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", rounded, units[unit]);
  }
  return text;
}

}  // namespace quorlin::app
