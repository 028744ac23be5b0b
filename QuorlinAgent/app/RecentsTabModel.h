#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QuorlinAgent/app/AgentPreferences.h"
#include "QuorlinAgent/platform/PropertyObservers.h"

namespace quorlin::app {

// The Recents settings page: the recents count and the two products' include switches, written
// to the preferences record at once, and the confirmed clear of the signed-in user's recents.
// Main thread only.
class RecentsTabModel {
 public:
  static constexpr const char* kTitle = "Recents";
  static constexpr const char* kCountHeader = "Count";
  static constexpr const char* kPickerLabel = "Recents count";
  static constexpr const char* kIncludeHeader = "Include from";
  static constexpr const char* kClear = "Clear recents";
  static constexpr const char* kConfirmTitle = "Clear all recents?";
  static constexpr const char* kConfirmMessage =
      "This removes every entry from the menubar recents panel for the current account.";
  static constexpr const char* kConfirmClear = "Clear";
  static constexpr const char* kCancel = "Cancel";
  static constexpr const char* kNotSignedIn = "Not signed in \u2014 nothing to clear.";
  static constexpr std::array<std::int64_t, 4> kCounts{10, 20, 50, 100};
  static constexpr const char* kClearError = "clearError";

  struct Environment {
    // The signed-in user's "sub", or nothing.
    std::function<std::optional<std::string>()> signedInUserID;
    // Deletes the user's recents from the agent's database (posting their change notice);
    // throws the store's error.
    std::function<void(const std::string& userID)> clearRecents;
  };

  RecentsTabModel(std::shared_ptr<AgentPreferences> preferences, Environment environment);

  // "Show <count> recent items".
  std::string countText() const;
  std::int64_t recentsCount() const { return preferences_->snapshot().recentsCount; }
  // Nothing when the stored count is none of kCounts: no segment is selected.
  std::optional<std::size_t> selectedCountIndex() const;
  // The three setters throw the preferences' write error; the settings then stay as stored.
  void setRecentsCount(std::int64_t count);
  bool includeGravellion() const { return preferences_->snapshot().includeGravellionInRecents; }
  bool includeLumtara() const { return preferences_->snapshot().includeLumtaraInRecents; }
  void setIncludeGravellion(bool on);
  void setIncludeLumtara(bool on);

  // The confirmed clear; a failure shows in clearError until the next clear starts.
  void clearAll();
  const std::optional<std::string>& clearError() const { return clearError_; }
  // The signed-in account changed: a clear error spoke of the one before, so it goes.
  void accountChanged();

  [[nodiscard]] platform::Subscription observeClearError(std::function<void()> handler) {
    return observers_.observe(kClearError, std::move(handler));
  }
  // Runs after each change of the preferences record, whoever made it.
  [[nodiscard]] platform::Subscription observePreferences(std::function<void()> handler) {
    return preferences_->observe(std::move(handler));
  }

 private:
  std::shared_ptr<AgentPreferences> preferences_;
  Environment environment_;
  std::optional<std::string> clearError_;
  platform::PropertyObservers observers_;
};

}  // namespace quorlin::app
