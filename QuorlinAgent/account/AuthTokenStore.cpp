#include "QuorlinAgent/account/AuthTokenStore.h"

#include "QuorlinAgent/account/AuthError.h"
#include "QuorlinAgent/account/JWTClaims.h"
#include "QuorlinAgent/account/SecretStatus.h"

namespace quorlin::account {

AuthTokenStore& AuthTokenStore::shared() {
  static AuthTokenStore* store =
      new AuthTokenStore(platform::makeSecretStore(), AuthAccountEpoch::shared(), platform::shellLogFunction());
  return *store;
}

AuthTokenStore::AuthTokenStore(std::shared_ptr<platform::SecretStore> secrets, AuthAccountEpoch& epoch,
                               platform::LogFunction log)
    : secrets_(std::move(secrets)), epoch_(epoch), log_(std::move(log)) {}

std::optional<AuthTokens> AuthTokenStore::load() {
  std::optional<std::string> data;
  std::int32_t status = kSecretSuccess;
  try {
    data = secrets_->read(kAuthTokensService, kAuthTokensAccount);
    if (!data) status = kSecretItemNotFound;
  } catch (const std::exception& error) {
    status = secretStatus(error);
  }
  if (!data) {
    if (log_) log_("AuthTokenStore.load MISS status=" + std::to_string(status));
    return std::nullopt;
  }
  auto tokens = AuthTokens::decodeDocument(*data);
  if (log_)
    log_("AuthTokenStore.load HIT bytes=" + std::to_string(data->size()) + " decoded=" + (tokens ? "true" : "false"));
  if (!tokens) return std::nullopt;
  logTokenClaims(tokens->accessToken, log_);
  return tokens;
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
  epoch_.checkOwnerChange(previous, tokens);
}

void AuthTokenStore::clear() {
  auto previous = load();
  try {
    secrets_->remove(kAuthTokensService, kAuthTokensAccount);
  } catch (const std::exception&) {
    return;
  }
  epoch_.checkOwnerChange(previous, std::nullopt);
}

}  // namespace quorlin::account
