#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "QuorlinAgent/account/AuthTokens.h"
#include "QuorlinAgent/platform/CrossProcessNotifications.h"
#include "QuorlinAgent/platform/NotificationCenter.h"
#include "QuorlinAgent/platform/Subscription.h"

namespace quorlin::account {

inline constexpr const char* kAuthOwnerChangedNotification = "com.quorlin.auth.owner-changed";
inline constexpr const char* kAuthOwnerEpochNotification = "com.quorlin.auth.owner-epoch";
inline constexpr const char* kAuthChangedNotification = "com.quorlin.auth.changed";

// The number of account changes this process has seen. It grows by one whenever the owner of
// the stored token set changes, in this process or any other of the user's (the cross-process
// "com.quorlin.auth.owner-changed"), and then tells in-process observers to read the sign-in
// state again. Readers record the value and compare it later.
class AuthAccountEpoch {
 public:
  // Registers the cross-process observer, which stays as long as the epoch.
  AuthAccountEpoch(platform::CrossProcessNotifications& crossProcess, platform::NotificationCenter& center);
  AuthAccountEpoch(const AuthAccountEpoch&) = delete;
  AuthAccountEpoch& operator=(const AuthAccountEpoch&) = delete;

  std::int64_t current() const;

  // Adds one, then posts "com.quorlin.auth.owner-epoch" and "com.quorlin.auth.changed" on the
  // calling thread, outside the lock.
  void bump();

  // Posts "com.quorlin.auth.owner-changed" across processes when the owners ("sub" of the
  // identity token) of the two sets differ; two sets without owner count as equal.
  void checkOwnerChange(const std::optional<AuthTokens>& previous, const std::optional<AuthTokens>& next);

 private:
  struct State;
  std::shared_ptr<State> state_;
  platform::CrossProcessNotifications& crossProcess_;
  platform::Subscription ownerChanged_;
};

// The owner of a token set: the "sub" claim of its identity token when that is a string.
std::optional<std::string> tokenOwner(const std::optional<AuthTokens>& tokens);

// Schedules one post of "com.quorlin.auth.changed" on the main executor and returns at once.
void postAuthChanged();

}  // namespace quorlin::account
