#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "QuorlinAgent/account/AuthRefreshClient.h"
#include "QuorlinAgent/account/AuthSessionError.h"
#include "QuorlinAgent/account/AuthTokenStore.h"
#include "QuorlinAgent/account/AuthTokens.h"
#include "QuorlinAgent/platform/Clock.h"
#include "QuorlinAgent/platform/HttpClient.h"
#include "QuorlinAgent/platform/Log.h"
#include "QuorlinAgent/platform/NotificationCenter.h"

namespace quorlin::account {

using platform::BearerFunction;

// The one place that hands out access tokens: the stored token while it has more than 60 s to
// live, else a refreshed one, with at most one refresh in flight. A refused refresh signs the
// user out; a refresh whose basis changed while it ran (another account, another process's
// tokens) is dropped.
class AuthSession {
 public:
  struct Collaborators {
    std::function<std::optional<AuthTokens>()> loadStored;
    std::function<void(const AuthTokens&)> persist;  // may throw
    std::function<void()> clearStored;
    std::function<std::int64_t()> accountEpoch;
  };

  AuthSession(AuthRefreshClient client, Collaborators stored, platform::NotificationCenter& center,
              platform::LogFunction log, platform::Now now = platform::systemNow);
  AuthSession(const AuthSession&) = delete;
  AuthSession& operator=(const AuthSession&) = delete;

  // The bearer function's body. Blocking: call it from a task, never from the main thread.
  std::optional<std::string> validAccessToken();

  // Joins the running refresh of the same set and epoch, or starts one; fails with
  // sessionChanged when a refresh of another set or epoch runs.
  AuthTokens refresh(const AuthTokens& stored);

  // Signed in: a stored set whose access token has more than 60 s left or that holds a
  // non-empty refresh token. Reads `store`; takes no lock of the session.
  static bool isSignedIn(AuthTokenStore& store, platform::Date now);
  // The same test on a set already loaded, for callers that go on to read the set.
  static bool isSignedIn(const AuthTokens& tokens, platform::Date now);

  // A bearer function over this session, valid while the session is: a function handed to tasks
  // that may outlive it comes from the session's owner (AccountServices::bearer).
  BearerFunction bearer();

 private:
  using CredentialKey = std::array<std::optional<std::string>, 3>;
  static CredentialKey credentialKey(const std::optional<AuthTokens>& tokens);

  // Nothing when a refresh completed since `seenCompleted` and the caller must read the stored
  // set again (what the caller read is stale).
  std::optional<AuthTokens> joinOrStart(const AuthTokens& basis, std::optional<std::uint64_t> seenCompleted);
  AuthTokens performRefresh(const AuthTokens& basis, std::int64_t epoch);
  bool basisStillCurrent(const AuthTokens& basis, std::int64_t epoch);

  struct InFlight {
    std::shared_future<AuthTokens> result;
    CredentialKey credentials;
    std::int64_t epoch;
  };

  AuthRefreshClient client_;
  Collaborators stored_;
  platform::NotificationCenter& center_;
  platform::LogFunction log_;
  platform::Now now_;

  std::mutex mutex_;
  std::optional<InFlight> inFlight_;
  std::uint64_t completedRefreshes_ = 0;
};

// The expiry text of the refresh log line: "YYYY-MM-DD HH:MM:SS +0000" in UTC.
std::string formatLogDate(platform::Date date);

}  // namespace quorlin::account
