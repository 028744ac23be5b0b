#include "QuorlinAgent/account/AuthTokenStore.h"

#include "QuorlinAgent/account/AuthError.h"
#include "QuorlinAgent/account/JWTClaims.h"
#include "QuorlinAgent/account/SecretStatus.h"

namespace quorlin::account {

AuthTokenStore::AuthTokenStore(std::shared_ptr<platform::SecretStore> secrets, AuthAccountEpoch& epoch,
                               platform::LogFunction log)
    : secrets_(std::move(secrets)), epoch_(epoch), log_(std::move(log)) {}

std::optional<std::string> AuthTokenStore::versionMark() const {
  return secrets_->versionMark(kAuthTokensService, kAuthTokensAccount);
}

std::optional<AuthTokens> AuthTokenStore::load() {
  auto tokens = current();
  if (!tokens) return std::nullopt;
  return *tokens;
}

std::shared_ptr<const AuthTokens> AuthTokenStore::current() {
  // Epoch and mark are taken before the read: a change that lands during the read leaves them
  // behind what was read, so the next load reads again rather than keeping a stale set.
  std::int64_t epoch = epoch_.current();
  auto mark = versionMark();
  std::uint64_t writesBefore;
  {
    std::lock_guard guard(mutex_);
    if (cached_ && cached_->epoch == epoch && cached_->mark == mark) return cached_->tokens;
    writesBefore = writes_;
  }
  bool readable = false;
  auto tokens = readItem(readable);
  if (readable) {
    std::lock_guard guard(mutex_);
    if (writes_ == writesBefore) cached_ = Cached{tokens, epoch, std::move(mark)};
  }
  return tokens;
}

std::shared_ptr<const AuthTokens> AuthTokenStore::readItem(bool& readable) {
  std::optional<std::string> data;
  std::int32_t status = kSecretSuccess;
  try {
    data = secrets_->read(kAuthTokensService, kAuthTokensAccount);
    if (!data) status = kSecretItemNotFound;
  } catch (const std::exception& error) {
    status = secretStatus(error);
  }
  // A missing item is an answer worth keeping; a failing store is asked again next time.
  readable = status == kSecretSuccess || status == kSecretItemNotFound;
  if (!data) {
    if (log_) log_("AuthTokenStore.load MISS status=" + std::to_string(status));
    return nullptr;
  }
  auto tokens = AuthTokens::decodeDocument(*data);
  if (log_)
    log_("AuthTokenStore.load HIT bytes=" + std::to_string(data->size()) + " decoded=" + (tokens ? "true" : "false"));
  if (!tokens) return nullptr;
  logTokenClaims(tokens->accessToken, log_);
  return std::make_shared<const AuthTokens>(std::move(*tokens));
}

void AuthTokenStore::keep(std::shared_ptr<const AuthTokens> tokens) {
  std::int64_t epoch = epoch_.current();
  auto mark = versionMark();
  std::lock_guard guard(mutex_);
  ++writes_;
  cached_ = Cached{std::move(tokens), epoch, std::move(mark)};
}

void AuthTokenStore::save(const AuthTokens& tokens) {
  auto previous = load();
  std::string document = tokens.encodeDocument();
  // The store replaces the item in one step: a refused write leaves the previous set readable,
  // never an empty slot.
  std::int32_t status = kSecretSuccess;
  try {
    secrets_->write(kAuthTokensService, kAuthTokensAccount, document);
  } catch (const std::exception& error) {
    status = secretStatus(error);
  }
  if (log_) log_("AuthTokenStore.save status=" + std::to_string(status) + " bytes=" + std::to_string(document.size()));
  if (status != kSecretSuccess) throw AuthError::keychain(status);
  keep(std::make_shared<const AuthTokens>(tokens));
  epoch_.checkOwnerChange(previous, tokens);
}

bool AuthTokenStore::clear() {
  auto previous = load();
  try {
    secrets_->remove(kAuthTokensService, kAuthTokensAccount);
  } catch (const std::exception& error) {
    if (log_) log_(std::string("AuthTokenStore.clear failed: ") + error.what());
    return false;
  }
  keep(nullptr);
  epoch_.checkOwnerChange(previous, std::nullopt);
  return true;
}

}  // namespace quorlin::account
