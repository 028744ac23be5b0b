/*
 * Backs the Recents settings page. Settings are read from the preferences snapshot and each is
 * written through mutate. The clear runs against the environment, and its error is kept in
 * clearError_; observers are told on each change.
 */
#include "QuorlinAgent/app/RecentsTabModel.h"

#include "QuorlinAgent/platform/Error.h"

namespace quorlin::app {

RecentsTabModel::RecentsTabModel(std::shared_ptr<AgentPreferences> preferences, Environment environment)
    : preferences_(std::move(preferences)), environment_(std::move(environment)) {}

std::string RecentsTabModel::countText() const { return "Show " + std::to_string(recentsCount()) + " recent items"; }

// This is a linear search; a stored 30, for example, matches none of 10, 20, 50 and 100, so the
// result is nothing.
std::optional<std::size_t> RecentsTabModel::selectedCountIndex() const {
  for (std::size_t i = 0; i < kCounts.size(); ++i) {
    if (kCounts[i] == recentsCount()) return i;
  }
  return std::nullopt;
}

void RecentsTabModel::setRecentsCount(std::int64_t count) {
  preferences_->mutate([count](AgentPreferences::Snapshot& snapshot) { snapshot.recentsCount = count; });
}

void RecentsTabModel::setIncludeGravellion(bool on) {
  preferences_->mutate([on](AgentPreferences::Snapshot& snapshot) { snapshot.includeGravellionInRecents = on; });
}

void RecentsTabModel::setIncludeLumtara(bool on) {
  preferences_->mutate([on](AgentPreferences::Snapshot& snapshot) { snapshot.includeLumtaraInRecents = on; });
}

void RecentsTabModel::accountChanged() { observers_.assign(kClearError, clearError_, std::nullopt); }

void RecentsTabModel::clearAll() {
  // The old error is cleared first, so a successful clear leaves none showing.
  observers_.assign(kClearError, clearError_, std::nullopt);
  auto userID = environment_.signedInUserID();
  if (!userID) {
    // With no signed-in user nothing is deleted, and the error says so.
    observers_.assign(kClearError, clearError_, std::optional<std::string>(kNotSignedIn));
    return;
  }
  try {
    environment_.clearRecents(*userID);
  } catch (...) {
    // Any thrown value is described and shown, and nothing is rethrown.
    observers_.assign(kClearError, clearError_, std::optional(platform::describe(std::current_exception())));
  }
}

}  // namespace quorlin::app
