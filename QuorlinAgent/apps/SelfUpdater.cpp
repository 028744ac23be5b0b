#include "QuorlinAgent/apps/SelfUpdater.h"

#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Random.h"

namespace quorlin::apps {
namespace {

constexpr const char* kPrefix = "[QuorlinAgent.Updater] ";

class LoggingPresenter : public UpdatePresenter {
 public:
  explicit LoggingPresenter(platform::LogFunction log) : log_(std::move(log)) {}
  void offer(const AppcastItem& item, std::function<void()>) override {
    if (log_)
      log_(std::string(kPrefix) + item.shortVersion + " (" + std::to_string(item.build) +
           ") is available; automatic updates are off");
  }

 private:
  platform::LogFunction log_;
};

}  // namespace

std::shared_ptr<UpdatePresenter> loggingPresenter(platform::LogFunction log) {
  return std::make_shared<LoggingPresenter>(std::move(log));
}

std::shared_ptr<SelfUpdater> SelfUpdater::make(Dependencies dependencies) {
  return std::shared_ptr<SelfUpdater>(new SelfUpdater(std::move(dependencies)));
}

SelfUpdater::SelfUpdater(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}

SelfUpdater::~SelfUpdater() { loop_.cancel(); }

bool SelfUpdater::isStarted() const {
  std::lock_guard guard(mutex_);
  return started_;
}

bool SelfUpdater::canCheckForUpdates() const {
  std::lock_guard guard(mutex_);
  return started_ && !checking_;
}

bool SelfUpdater::automaticallyDownloads() const {
  return dependencies_.defaults->boolValue(std::string(kSelfUpdateAutomaticallyDownloadsKey));
}

void SelfUpdater::setAutomaticallyDownloads(bool on) {
  dependencies_.defaults->set(std::string(kSelfUpdateAutomaticallyDownloadsKey), on);
}

void SelfUpdater::start() {
  {
    std::lock_guard guard(mutex_);
    if (started_) return;
    started_ = true;
  }
  std::weak_ptr<SelfUpdater> weak = weak_from_this();
  auto sleep = dependencies_.sleep;
  auto interval = dependencies_.interval;
  loop_ = platform::TaskPool::shared().spawnDetached([weak, sleep, interval](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (auto self = weak.lock()) self->checkOnce(false);
      else return;
      sleep(interval, stop);
    }
  });
}

void SelfUpdater::stop() { loop_.cancel(); }

void SelfUpdater::checkForUpdates(std::function<void()> finished) {
  auto self = shared_from_this();
  platform::TaskPool::shared().spawnDetached([self, finished = std::move(finished)](std::stop_token) {
    self->checkOnce(true);
    if (finished) finished();
  });
}

void SelfUpdater::checkOnce(bool userInitiated) {
  {
    std::lock_guard guard(mutex_);
    if (checking_) return;
    checking_ = true;
  }
  struct Done {
    SelfUpdater* self;
    ~Done() {
      std::lock_guard guard(self->mutex_);
      self->checking_ = false;
    }
  } done{this};

  AppcastItem item;
  try {
    item = dependencies_.feed.latest(dependencies_.feedURL);
  } catch (...) {
    if (dependencies_.log)
      dependencies_.log(std::string(kPrefix) + "check failed: " + platform::describe(std::current_exception()));
    return;
  }
  if (item.build <= dependencies_.currentBuild || !item.enclosureURL) return;
  auto skipped = dependencies_.defaults->stringValue(std::string(kSelfUpdateSkippedVersionKey));
  if (!userInitiated && skipped && *skipped == std::to_string(item.build)) return;
  if (automaticallyDownloads()) return install(item);
  if (dependencies_.presenter) {
    std::weak_ptr<SelfUpdater> weak = weak_from_this();
    dependencies_.presenter->offer(item, [weak, item] {
      if (auto self = weak.lock()) self->install(item);
    });
  }
}

void SelfUpdater::install(const AppcastItem& item) {
  AppInstaller::Request request;
  request.app = UpdatableApp::agent;
  request.url = *item.enclosureURL;
  request.appName = dependencies_.bundle.filename().string();
  request.scratchName = "agent-update-" + platform::randomUUID();
  request.destination = dependencies_.bundle;
  request.declaredLength = item.enclosureLength;
  request.newerThan = dependencies_.currentBuild;
  auto log = dependencies_.log;
  if (log) log(std::string(kPrefix) + "installing " + item.shortVersion + " (" + std::to_string(item.build) + ")");
  std::filesystem::path installed;
  try {
    installed = dependencies_.installer->install(request, {});
  } catch (...) {
    if (log) log(std::string(kPrefix) + "update failed: " + platform::describe(std::current_exception()));
    return;
  }
  if (log) log(std::string(kPrefix) + "installed " + item.shortVersion + "; relaunching");
  try {
    if (dependencies_.relaunch) dependencies_.relaunch(installed);
  } catch (...) {
    if (log) log(std::string(kPrefix) + "relaunch failed: " + platform::describe(std::current_exception()));
  }
}

}  // namespace quorlin::apps
