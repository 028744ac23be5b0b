/*
 * Keeps a per-process counter in a State shared with the cross-process handler, and raises it
 * whenever any process reports a change of token owner. Each raise then posts two in-process
 * notifications. The token store calls checkOwnerChange after its saves and clears, comparing the
 * "sub" claims of the old and new sets, and only a differing owner is broadcast across processes.
 * postAuthChanged defers one change notice to the main executor.
 */
#include "QuorlinAgent/account/AuthAccountEpoch.h"

#include <mutex>

#include "QuorlinAgent/account/JWTClaims.h"
#include "QuorlinAgent/platform/MainExecutor.h"

namespace quorlin::account {

struct AuthAccountEpoch::State {
  explicit State(platform::NotificationCenter& c) : center(c) {}
  mutable std::mutex lock;
  std::int64_t value = 0;
  platform::NotificationCenter& center;

  // Only the increment is under the lock; the posts come after it is released, so a handler that
  // calls current() on this thread does not try to take the same non-recursive mutex.
  void bump() {
    {
      std::lock_guard guard(lock);
      ++value;
    }
    center.post(kAuthOwnerEpochNotification);
    center.post(kAuthChangedNotification);
  }
};

AuthAccountEpoch::AuthAccountEpoch(platform::CrossProcessNotifications& crossProcess,
                                   platform::NotificationCenter& center)
    : state_(std::make_shared<State>(center)), crossProcess_(crossProcess) {
  // The handler keeps the state alive on its own, so a delivery racing the epoch's end is safe.
  ownerChanged_ = crossProcess_.observe(kAuthOwnerChangedNotification, [state = state_] { state->bump(); });
}

std::int64_t AuthAccountEpoch::current() const {
  std::lock_guard guard(state_->lock);
  return state_->value;
}

void AuthAccountEpoch::bump() { state_->bump(); }

std::optional<std::string> tokenOwner(const std::optional<AuthTokens>& tokens) {
  if (!tokens || !tokens->idToken) return std::nullopt;
  auto claims = decodeJWTClaims(*tokens->idToken);
  if (!claims) return std::nullopt;
  auto sub = claims->find("sub");
  if (sub == claims->end() || !sub->is_string()) return std::nullopt;
  return sub->get<std::string>();
}

void AuthAccountEpoch::checkOwnerChange(const std::optional<AuthTokens>& previous,
                                        const std::optional<AuthTokens>& next) {
  // Both sides without an owner compare equal. Signing out from owner "a" posts; a refresh that
  // keeps "a" posts nothing.
  if (tokenOwner(previous) == tokenOwner(next)) return;
  crossProcess_.post(kAuthOwnerChangedNotification);
}

void postAuthChanged() {
  platform::MainExecutor::shared().post([] { platform::NotificationCenter::shared().post(kAuthChangedNotification); });
}

}  // namespace quorlin::account
