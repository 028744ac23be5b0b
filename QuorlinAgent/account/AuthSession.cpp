#include "QuorlinAgent/account/AuthSession.h"

#include <ctime>

#include "QuorlinAgent/platform/Tasks.h"

namespace quorlin::account {
namespace {

constexpr auto kRefreshWindow = std::chrono::seconds(60);

}  // namespace

std::string formatLogDate(platform::Date date) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(date));
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &parts);
  return text;
}

AuthSession::AuthSession(AuthRefreshClient client, Collaborators stored, platform::NotificationCenter& center,
                         platform::LogFunction log, platform::Now now)
    : client_(std::move(client)),
      stored_(std::move(stored)),
      center_(center),
      log_(std::move(log)),
      now_(std::move(now)) {}

AuthSession::CredentialKey AuthSession::credentialKey(const std::optional<AuthTokens>& tokens) {
  if (!tokens) return {};
  return {tokens->accessToken, tokens->idToken, tokens->refreshToken};
}

std::optional<std::string> AuthSession::validAccessToken() {
  // Reading the stored set and joining the refresh are two steps here; when a refresh ends in
  // between, what was read is stale and is read again rather than refreshed a second time.
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::uint64_t seen;
    {
      std::lock_guard guard(mutex_);
      seen = completedRefreshes_;
    }
    auto stored = stored_.loadStored();
    if (!stored) return std::nullopt;
    if (now_() < stored->expiresAt - kRefreshWindow) return stored->accessToken;
    try {
      if (auto fresh = joinOrStart(*stored, seen)) return fresh->accessToken;
    } catch (...) {
      // The stale token is never handed out, even when it has not quite expired.
      return std::nullopt;
    }
  }
  return std::nullopt;
}

AuthTokens AuthSession::refresh(const AuthTokens& stored) { return *joinOrStart(stored, std::nullopt); }

std::optional<AuthTokens> AuthSession::joinOrStart(const AuthTokens& basis,
                                                   std::optional<std::uint64_t> seenCompleted) {
  CredentialKey key = credentialKey(basis);
  std::int64_t epoch = stored_.accountEpoch();
  std::shared_future<AuthTokens> result;
  std::shared_ptr<std::promise<AuthTokens>> promise;
  {
    std::lock_guard guard(mutex_);
    if (inFlight_) {
      if (inFlight_->credentials != key || inFlight_->epoch != epoch) throw AuthSessionError::sessionChanged();
      result = inFlight_->result;
    } else {
      if (seenCompleted && *seenCompleted != completedRefreshes_) return std::nullopt;
      promise = std::make_shared<std::promise<AuthTokens>>();
      result = promise->get_future().share();
      inFlight_ = InFlight{result, key, epoch};
    }
  }
  if (!promise) return result.get();

  // The refresh runs as a task of its own: a caller that gives up waiting does not cancel it,
  // and its outcome is applied whoever is still waiting. It may hold `this`: this call waits for
  // the promise below, which the task sets after its last use of the session.
  try {
    platform::TaskPool::shared().spawnDetached([this, promise, basis, epoch](std::stop_token) {
      try {
        promise->set_value(performRefresh(basis, epoch));
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
  } catch (...) {
    promise->set_exception(std::current_exception());
  }
  result.wait();
  {
    std::lock_guard guard(mutex_);
    inFlight_.reset();
    ++completedRefreshes_;
  }
  return result.get();
}

bool AuthSession::basisStillCurrent(const AuthTokens& basis, std::int64_t epoch) {
  if (stored_.accountEpoch() != epoch) return false;
  return credentialKey(stored_.loadStored()) == credentialKey(basis);
}

AuthTokens AuthSession::performRefresh(const AuthTokens& basis, std::int64_t epoch) {
  if (!basisStillCurrent(basis, epoch)) throw AuthSessionError::sessionChanged();
  AuthRefreshOutcome outcome = client_.refresh(basis);
  // Another account or another process's tokens arrived while the request was out: the
  // outcome belongs to a set that is gone, so nothing is stored, removed, logged or posted.
  if (!basisStillCurrent(basis, epoch)) throw AuthSessionError::sessionChanged();

  switch (outcome.kind) {
    case AuthRefreshOutcome::Kind::refreshed: {
      const AuthTokens& tokens = *outcome.tokens;
      stored_.persist(tokens);
      if (log_) log_("AuthSession: refreshed OK, expires " + formatLogDate(tokens.expiresAt));
      center_.post(kAuthChangedNotification);
      return tokens;
    }
    case AuthRefreshOutcome::Kind::rejected:
      if (log_) log_("AuthSession: SIGNED OUT — " + outcome.reason);
      stored_.clearStored();
      center_.post(kAuthChangedNotification);
      throw AuthSessionError::signedOut(outcome.reason);
    case AuthRefreshOutcome::Kind::transient:
      break;
  }
  if (log_) log_("AuthSession: refresh deferred — " + outcome.reason);
  throw AuthSessionError::refreshUnavailable(outcome.reason);
}

bool AuthSession::isSignedIn(AuthTokenStore& store, platform::Date now) {
  auto tokens = store.load();
  return tokens && isSignedIn(*tokens, now);
}

bool AuthSession::isSignedIn(const AuthTokens& tokens, platform::Date now) {
  if (now < tokens.expiresAt - kRefreshWindow) return true;
  return tokens.refreshToken && !tokens.refreshToken->empty();
}

BearerFunction AuthSession::bearer() {
  return [this] { return validAccessToken(); };
}

}  // namespace quorlin::account
