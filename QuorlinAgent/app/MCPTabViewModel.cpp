/*
 * Holds the MCP tab's bearer secret, live status and last store error, publishing each change
 * through named property observers. The status poll is a chain of single timer jobs: each pass
 * fetches, then schedules the next pass, and the subscription that startStatusPoll returns ends
 * the chain by clearing its Poll state.
 */
#include "QuorlinAgent/app/MCPTabViewModel.h"

#include "QuorlinAgent/platform/Error.h"

namespace quorlin::app {

// Shared by one poll's subscription and its pending timer job; running stops further passes, next
// holds the one pending timer job.
struct MCPTabViewModel::Poll {
  bool running = true;
  platform::Subscription next;
};

std::shared_ptr<MCPTabViewModel> MCPTabViewModel::make(std::shared_ptr<AgentBearerStore> bearerStore,
                                                       StatusProvider statusProvider, platform::MainTimer timer) {
  return std::shared_ptr<MCPTabViewModel>(
      new MCPTabViewModel(std::move(bearerStore), std::move(statusProvider), std::move(timer)));
}

MCPTabViewModel::MCPTabViewModel(std::shared_ptr<AgentBearerStore> bearerStore, StatusProvider statusProvider,
                                 platform::MainTimer timer)
    : bearerStore_(std::move(bearerStore)), statusProvider_(std::move(statusProvider)), timer_(std::move(timer)) {}

void MCPTabViewModel::loadBearer() {
  // Cleared first, so a success never leaves an earlier failure on show.
  observers_.assign(kLastError, lastError_, std::nullopt);
  try {
    std::optional<std::string> token = bearerStore_->currentToken();
    observers_.assign(kBearerToken, bearerToken_, std::move(token));
  } catch (...) {
    observers_.assign(kLastError, lastError_, std::optional(platform::describe(std::current_exception())));
    // bearerToken_ is not touched on failure, so the row keeps the previous secret.
    throw;
  }
}

void MCPTabViewModel::regenerateBearer() {
  observers_.assign(kLastError, lastError_, std::nullopt);
  try {
    bearerStore_->regenerate();
    std::optional<std::string> token = bearerStore_->currentToken();
    // Read back from the store rather than taken from regenerate, so what is shown is what was
    // stored.
    observers_.assign(kBearerToken, bearerToken_, std::move(token));
  } catch (...) {
    observers_.assign(kLastError, lastError_, std::optional(platform::describe(std::current_exception())));
    throw;
  }
}

void MCPTabViewModel::refreshStatus() { observers_.assign(kStatus, status_, statusProvider_()); }

platform::Subscription MCPTabViewModel::startStatusPoll() {
  auto poll = std::make_shared<Poll>();
  pollPass(poll);
  return platform::Subscription([poll] {
    poll->running = false;
    poll->next.reset();
  });
}

void MCPTabViewModel::pollPass(const std::shared_ptr<Poll>& poll) {
  if (!poll->running) return;
  refreshStatus();
  // Checked again because refreshStatus notifies observers, and a handler may have reset the
  // subscription in the meantime.
  if (!poll->running) return;
  std::weak_ptr<MCPTabViewModel> weak = weak_from_this();
  std::weak_ptr<Poll> weakPoll = poll;
  // The job holds both weakly: a destroyed model or a dropped Poll ends the chain without another
  // fetch.
  poll->next = timer_(pollInterval, [weak, weakPoll] {
    auto model = weak.lock();
    auto poll = weakPoll.lock();
    if (model && poll) model->pollPass(poll);
  });
}

}  // namespace quorlin::app
