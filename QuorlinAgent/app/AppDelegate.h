#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuorlinAgent/app/AgentBearerStore.h"
#include "QuorlinAgent/platform/Log.h"
#include "QuorlinAgent/platform/Tasks.h"
#include "QuorlinAgent/store/AgentStore.h"

namespace quorlin::app {

// The agent's start-up and wiring: once launching has finished it creates every long-lived
// service in a fixed order and hands each its collaborators, and it routes the URLs handed to
// the agent. Everything here runs on the main thread. There is no shutdown step: the services
// live until the process ends, and so does the delegate.
class AppDelegate {
 public:
  AppDelegate() = default;
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // The start-up sequence.
  void applicationDidFinishLaunching();
  // The URLs of one open-URL event, each routed in order.
  void open(const std::vector<std::string>& urls);

  // The steps of the start-up, each called once per launch.
  void registerLoginItem();
  void openStoreAndStartServices();
  void startMCPAndProfileSync(const store::AgentStore& store);
  void startGravellionPush(const store::AgentStore& store);
  // Takes the MCP surface down and brings it up again, on the main thread, in call order.
  void restartMCPSurface(const store::AgentStore& store, std::shared_ptr<AgentBearerStore> bearerStore);

  // Routes one URL: the sign-in callback ("quorlin://callback…") to the waiting web
  // authentication session (`deliverCallback`); everything else, and a callback nobody waits
  // for, is logged as ignored with its scheme and host only, never its path or query.
  static void routeURL(const std::string& url, const std::function<bool(const std::string&)>& deliverCallback,
                       const platform::LogFunction& log);
  // "[AppDelegate] ignored URL <scheme or ?>://<host or nothing>".
  static std::string ignoredURLLine(std::string_view url);

  struct SchemeAndHost {
    std::optional<std::string> scheme;
    std::optional<std::string> host;
  };
  // The scheme and host of a URL as RFC 3986 reads them; a text holding anything a URL cannot
  // (blanks, control characters, bytes beyond ASCII) has neither.
  static SchemeAndHost schemeAndHost(std::string_view url);

 private:
  static void bringUpMCPSurface(const store::AgentStore& store, const std::shared_ptr<AgentBearerStore>& bearerStore);

  platform::Task gravellionPushTask_;
};

}  // namespace quorlin::app
