#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "QuorlinAgent/account/WebAuthenticationSession.h"

namespace quorlin::account {

// Where the one sign-in page that waits for the browser is found when the browser comes back
// ("quorlin://callback?..." routed to the agent). The composition root owns one and hands it to
// whoever starts sign-in sessions and to the URL routing; sessions of another slot (another root)
// are never reached through it. It holds a waiting session only weakly: the session's owner
// decides how long it lives. Any thread.
//
// Usage:
//   auto slot = std::make_shared<WebAuthenticationSlot>();
//   WebAuthenticationSession session(slot, url, "quorlin", WebAuthenticationSession::browserOpener(slot, "xdg-open"));
//   // on the routing thread: slot->deliverCallback("quorlin://callback?code=...&state=...");
class WebAuthenticationSlot {
 public:
  WebAuthenticationSlot() = default;
  WebAuthenticationSlot(const WebAuthenticationSlot&) = delete;
  WebAuthenticationSlot& operator=(const WebAuthenticationSlot&) = delete;

  // Hands a URL to the waiting session when its scheme is the session's callback scheme; false
  // when no session takes it (none waits, another scheme, or it already ended).
  bool deliverCallback(const std::string& url);

 private:
  friend class WebAuthenticationSession;
  using State = WebAuthenticationSession::State;

  std::shared_ptr<State> waiting() const;
  // Makes `state` the waiting one and returns the one it replaces, if still alive.
  std::shared_ptr<State> replace(const std::shared_ptr<State>& state);
  // Empties the slot when `state` is still the waiting one.
  void leave(const std::shared_ptr<State>& state);

  mutable std::mutex mutex_;
  std::weak_ptr<State> waiting_;
};

}  // namespace quorlin::account
