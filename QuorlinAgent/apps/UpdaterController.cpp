/*
 * Wraps the agent's self-updater. The constructor always builds it through the injected factory,
 * and starts it only when the agent runs from a bundle whose Info.plist names a feed that is not
 * blank. checkForUpdates raises the observable isChecking flag and schedules its reset through the
 * injected delay function. UpdateConsent reads canUpdateItself and a defaults key, and keeps
 * asking until an answer has been stored.
 */
#include "QuorlinAgent/apps/UpdaterController.h"

#include "QuorlinAgent/apps/AgentRelauncher.h"
#include "QuorlinAgent/apps/AppsTexts.h"
#include "QuorlinAgent/platform/Config.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "QuorlinAgent/platform/Tasks.h"
#include "QuorlinAgent/platform/Text.h"

namespace quorlin::apps {
namespace {

// The flag stays true for this fixed time. It is not tied to when the updater's check actually
// ends.
constexpr std::chrono::milliseconds kCheckingShownFor{2000};

// Trims only spaces and tabs, not newlines. For example, "\t feed \t" gives "feed", and text made
// only of blanks gives an empty string.
std::string trimmedBlanksAndTabs(const std::string& text) {
  auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::shared_ptr<UpdaterController> UpdaterController::make(Dependencies dependencies) {
  // The constructor is private, which make_shared cannot reach. Building through new keeps make
  // the only way in, and the shared ownership is what weak_from_this in checkForUpdates relies on.
  return std::shared_ptr<UpdaterController>(new UpdaterController(std::move(dependencies)));
}

bool UpdaterController::hasFeedURL(const std::optional<BundleInfo>& info) {
  return info && info->updateFeedURL && !trimmedBlanksAndTabs(*info->updateFeedURL).empty();
}

UpdaterController::UpdaterController(Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      canUpdateItself_(dependencies_.bundle.has_value() && hasFeedURL(dependencies_.info)) {
  bool feed = hasFeedURL(dependencies_.info);
  // The updater is built even when nothing will start it. Without a feed, the factory gets an
  // empty address rather than the raw Info.plist value.
  updater_ = dependencies_.makeUpdater(feed ? trimmedBlanksAndTabs(*dependencies_.info->updateFeedURL) : "");
  if (canUpdateItself_) {
    updater_->start();
    if (dependencies_.log) dependencies_.log(std::string(texts::kUpdaterStarted) + feedDescription());
  } else if (dependencies_.log) {
    dependencies_.log(std::string(texts::kUpdaterNotStarted));
  }
}

std::string UpdaterController::feedDescription() const {
  // An empty address from the updater falls through. An unstarted updater built with "" therefore
  // still reports the Info.plist value, untrimmed.
  if (updater_ && !updater_->feedURL().empty()) return updater_->feedURL();
  if (dependencies_.info && dependencies_.info->updateFeedURL) return *dependencies_.info->updateFeedURL;
  return std::string(texts::kNoFeedURL);
}

platform::Subscription UpdaterController::observe(const std::string& property, std::function<void()> handler) {
  return observers_->add(property, std::move(handler));
}

void UpdaterController::setChecking(bool checking) {
  if (isChecking_ == checking) return;
  isChecking_ = checking;
  observers_->deliver(kIsChecking);
}

void UpdaterController::checkForUpdates() {
  if (!updater_ || !updater_->canCheckForUpdates()) {
    if (dependencies_.log) dependencies_.log(std::string(texts::kCheckIgnored));
    return;
  }
  setChecking(true);
  updater_->checkForUpdates();
  std::weak_ptr<UpdaterController> weak = weak_from_this();
  // Each check schedules its own reset, and the first reset to fire clears the flag. The weak
  // pointer lets a controller destroyed within the delay be skipped rather than kept alive.
  dependencies_.after(kCheckingShownFor, [weak] {
    if (auto self = weak.lock()) self->setChecking(false);
  });
}

namespace UpdateConsent {

void presentIfNeeded(UpdaterController& updater, platform::Defaults& defaults, UpdateAlerts* alerts,
                     const platform::LogFunction& log) {
  // An agent that cannot replace itself would ask about updates it never installs.
  if (!updater.canUpdateItself() || defaults.boolValue(kShownKey) || !alerts) return;
  auto answer = alerts->runConsentAlert(std::string(texts::kConsentMessage), std::string(texts::kConsentInformative),
                                        std::string(texts::kConsentKeep), std::string(texts::kConsentTurnOff));
  // No answer writes and logs nothing, so the alert comes again at the next start.
  if (!answer) return;
  try {
    defaults.set(kShownKey, true);
    updater.updater()->setAutomaticallyDownloads(*answer);
  } catch (...) {
    // An unwritable defaults file asks again at the next start.
  }
  // Reached even when the write above threw, so this line records the answer, not whether it was
  // stored.
  if (log) log(std::string(texts::kConsentLogPrefix) + (*answer ? "accepted" : "declined"));
}

}  // namespace UpdateConsent
}  // namespace quorlin::apps
