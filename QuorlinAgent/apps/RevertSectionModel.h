#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/apps/AppcastFeed.h"
#include "QuorlinAgent/apps/InstalledApps.h"
#include "QuorlinAgent/apps/RevertManager.h"
#include "QuorlinAgent/platform/Background.h"
#include "QuorlinAgent/platform/PropertyObservers.h"

namespace quorlin::apps {

// The Apps tab's "Revert to a previous version" section: a row per installed application with up
// to two older releases from its feed, the confirmation's texts, and the hand-over to the revert
// manager the section owns. It outlives the page that shows it (the page is built anew at each
// selection), so a revert under way keeps its status line.
//
// Threading: main thread only. The feeds are read one after another on `background` and the
// options published once, on the main thread.
class RevertSectionModel : public std::enable_shared_from_this<RevertSectionModel> {
 public:
  static constexpr const char* kTitle = "Revert to a previous version";
  static constexpr const char* kMenu = "Revert\u2026";
  static constexpr const char* kNoOptions = "No previous versions available";
  static constexpr const char* kConfirmMessage =
      "The current version keeps running until the older version is installed. The agent will relaunch itself; "
      "Lumtara and Gravellion should be quit first.";
  static constexpr const char* kConfirm = "Revert";
  static constexpr const char* kCancel = "Cancel";
  static constexpr const char* kChanged = "changed";

  struct Dependencies {
    std::shared_ptr<RevertManager> manager;
    std::function<std::vector<InstalledAppInfo>()> installed;
    FeedTransport transport;
    std::function<std::string(UpdatableApp)> feedURL;
    platform::Background background = platform::poolBackground();
  };
  // The default revert manager over `hub`, installedApps(), the default feed transport and
  // addresses.
  static std::shared_ptr<RevertSectionModel> make(std::shared_ptr<UpdateHub> hub);
  static std::shared_ptr<RevertSectionModel> make(Dependencies dependencies);

  // Each time the section comes on screen: the rows at once, then the options once every feed
  // was read. A feed that fails, answers outside 2xx or does not parse offers nothing.
  void load();

  const std::vector<InstalledAppInfo>& installed() const { return installed_; }
  // The releases offered for `app`: the feed's second and third items, in feed order.
  std::vector<AppcastItem> options(UpdatableApp app) const;
  // "Revert to <short version>".
  static std::string optionTitle(const AppcastItem& item);
  // "Revert <name> to <short version>?".
  static std::string confirmTitle(UpdatableApp app, const AppcastItem& item);
  // The revert manager's status line for the row.
  std::optional<std::string> statusLine(UpdatableApp app) const { return dependencies_.manager->label(app); }

  // After the user confirmed: the row's installed build is skipped; the rows are read again once
  // the revert ended.
  void revertConfirmed(UpdatableApp app, const AppcastItem& item);

  [[nodiscard]] platform::Subscription observe(std::function<void()> handler);

  // The options of one feed body: the items after the first of at most three.
  static std::vector<AppcastItem> optionsFrom(const FeedResponse& response);

 private:
  explicit RevertSectionModel(Dependencies dependencies);

  Dependencies dependencies_;
  std::vector<InstalledAppInfo> installed_;
  std::map<UpdatableApp, std::vector<AppcastItem>> options_;
  platform::Subscription phaseSubscription_;
  platform::PropertyObservers observers_;
};

}  // namespace quorlin::apps
