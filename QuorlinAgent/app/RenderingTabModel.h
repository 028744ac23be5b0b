#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "QuorlinAgent/app/AgentPreferences.h"
#include "QuorlinAgent/platform/PropertyObservers.h"
#include "QuorlinAgent/render/RenderCache.h"

namespace quorlin::app {

// The Rendering settings page: the clip cache switch (the preferences' renderCacheEnabled, read
// by the render queue before every cache use), the cache's size on disk and its clear. The page
// has a cache value of its own over the render queue's folder, always enabled, so it can measure
// and clear whatever the switch says. Main thread only.
class RenderingTabModel {
 public:
  static constexpr const char* kTitle = "Rendering";
  static constexpr const char* kCacheHeader = "Cache";
  static constexpr const char* kSwitch = "Cache rendered clips";
  static constexpr const char* kClear = "Clear cache";
  static constexpr const char* kChanged = "changed";

  RenderingTabModel(std::shared_ptr<AgentPreferences> preferences, render::RenderCache cache);

  bool cacheEnabled() const { return preferences_->snapshot().renderCacheEnabled; }
  // Throws the preferences' write error; the switch then stays as stored.
  void setCacheEnabled(bool on);
  // "Finished clips live in <folder>, capped at 2 GB (oldest deleted first). Re-downloading an
  // unchanged shot is then instant — no re-render." with the folder the clips are really kept
  // in, the home folder written as "~".
  std::string caption() const;
  static std::string caption(const std::filesystem::path& folder, const std::filesystem::path& home);

  // Each time the page comes on screen, and after a clear.
  void refreshSize();
  std::int64_t cacheSizeBytes() const { return cacheSizeBytes_; }
  // "Current size: <bytes in file style>".
  std::string sizeText() const { return "Current size: " + fileSize(cacheSizeBytes_); }
  // Removes the entries in listing order up to the first failure, whose description is shown
  // until the next clear; the size then shows what is left.
  void clearCache();
  const std::optional<std::string>& clearError() const { return clearError_; }

  // Decimal units as file managers show them: "0 bytes", "999 bytes", "1 KB", "2.5 MB", "2.1 GB".
  static std::string fileSize(std::int64_t bytes);

  [[nodiscard]] platform::Subscription observe(std::function<void()> handler) {
    return observers_.observe(kChanged, std::move(handler));
  }

 private:
  std::shared_ptr<AgentPreferences> preferences_;
  render::RenderCache cache_;
  std::int64_t cacheSizeBytes_ = 0;
  std::optional<std::string> clearError_;
  platform::PropertyObservers observers_;
};

}  // namespace quorlin::app
