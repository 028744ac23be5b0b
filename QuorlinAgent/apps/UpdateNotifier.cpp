/*
 * Turns a new appcast build into one desktop notice. notifyFunction returns a callback that spawns
 * one detached pool task per call. That task asks the centre for authorisation, which blocks, and
 * passes the answer to post. post either logs the refusal or adds the notice, and logs any
 * std::exception the centre throws. Both lambdas hold the centre by shared pointer, so it outlives
 * every pending task.
 */
#include "QuorlinAgent/apps/UpdateNotifier.h"

#include "QuorlinAgent/apps/AppsTexts.h"
#include "QuorlinAgent/platform/Tasks.h"

namespace quorlin::apps {
namespace UpdateNotifier {

void post(bool granted, UpdatableApp app, const AppcastItem& item, UserNotifications& centre,
          const platform::LogFunction& log) {
  if (!granted) {
    if (log) log(std::string(texts::kNotAuthorized));
    return;
  }
  std::string title = std::string(displayName(app)) + " " + item.shortVersion + std::string(texts::kNoticeTitleSuffix);
  // The build number separates notices of different builds. For example, build 412 gives
  // "update.<raw value>.412", and posting the same build twice reuses that identifier.
  std::string identifier = "update." + std::string(rawValue(app)) + "." + std::to_string(item.build);
  try {
    centre.add(identifier, title, std::string(texts::kNoticeBody));
  } catch (const std::exception& error) {
    if (log) log(std::string(texts::kAddFailed) + error.what());
  }
}

std::function<void(UpdatableApp, const AppcastItem&)> notifyFunction(const std::shared_ptr<UserNotifications>& centre,
                                                                     const platform::LogFunction& log) {
  return [centre, log](UpdatableApp app, const AppcastItem& item) {
    platform::TaskPool::shared().spawnDetached(
        [centre, log, app, item](std::stop_token) { post(centre->requestAuthorization(), app, item, *centre, log); });
  };
}

}  // namespace UpdateNotifier
}  // namespace quorlin::apps
