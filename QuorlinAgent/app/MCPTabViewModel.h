#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QuorlinAgent/app/AgentBearerStore.h"
#include "QuorlinAgent/mcp/MCPStatusRecorder.h"
#include "QuorlinAgent/platform/MainTimer.h"
#include "QuorlinAgent/platform/PropertyObservers.h"

namespace quorlin::app {

// The one model of the MCP tab, shared by its HTTP section, its live status section and the Apps
// tab: the bearer secret in clear (for the user to copy into an HTTP client), the live status,
// and the description of the last bearer-store failure. One instance lives as long as the
// process (SettingsStateHolder).
//
// Threading: main thread only, the bearer store included (its reads and writes are short). The
// status poll is a chain of timer jobs on the main thread, never a waiting thread.
//
//   auto poll = model->startStatusPoll();   // while a status view is on screen
//   model->loadBearer();                    // throws the store's error
class MCPTabViewModel : public std::enable_shared_from_this<MCPTabViewModel> {
 public:
  static constexpr const char* kBearerToken = "bearerToken";
  static constexpr const char* kStatus = "status";
  static constexpr const char* kLastError = "lastError";
  static constexpr std::chrono::seconds pollInterval{2};

  // The live status of the running MCP surface, or the empty snapshot; cannot fail. Main thread.
  using StatusProvider = std::function<mcp::MCPStatusSnapshot()>;

  static std::shared_ptr<MCPTabViewModel> make(std::shared_ptr<AgentBearerStore> bearerStore,
                                               StatusProvider statusProvider,
                                               platform::MainTimer timer = platform::systemMainTimer());

  const std::optional<std::string>& bearerToken() const { return bearerToken_; }
  const mcp::MCPStatusSnapshot& status() const { return status_; }
  const std::optional<std::string>& lastError() const { return lastError_; }

  // Shows the stored secret, making and storing one first when none is stored. On a store
  // failure: lastError holds its description, the secret shown stays, and the error is rethrown.
  void loadBearer();
  // Writes a new secret over the stored one and shows it read back; failures as loadBearer().
  // From the moment it is stored, HTTP requests with the old secret are refused.
  void regenerateBearer();
  // One status fetch, stored (observers hear only of a different snapshot).
  void refreshStatus();

  // Fetches at once, then every pollInterval after the end of the previous fetch, until the
  // returned subscription is reset. Two polls may run on the one model.
  [[nodiscard]] platform::Subscription startStatusPoll();

  [[nodiscard]] platform::Subscription observe(const std::string& property, std::function<void()> handler) {
    return observers_.observe(property, std::move(handler));
  }

 private:
  MCPTabViewModel(std::shared_ptr<AgentBearerStore> bearerStore, StatusProvider statusProvider,
                  platform::MainTimer timer);
  struct Poll;
  void pollPass(const std::shared_ptr<Poll>& poll);

  std::optional<std::string> bearerToken_;
  mcp::MCPStatusSnapshot status_ = mcp::MCPStatusSnapshot::empty;
  std::optional<std::string> lastError_;
  const std::shared_ptr<AgentBearerStore> bearerStore_;
  const StatusProvider statusProvider_;
  const platform::MainTimer timer_;
  platform::PropertyObservers observers_;
};

}  // namespace quorlin::app
