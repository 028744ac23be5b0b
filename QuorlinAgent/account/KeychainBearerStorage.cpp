/*
 * Wraps one SecretStore item in a mutex and a one-entry cache keyed by the store's version mark.
 * read returns the cached text while the mark still matches, and write and remove clear the cache
 * so the next read goes to the store. Each store exception becomes a platform::Error whose code is
 * the status that secretStatus extracts.
 */
#include "QuorlinAgent/account/KeychainBearerStorage.h"

#include "QuorlinAgent/account/SecretStatus.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Json.h"

namespace quorlin::account {
namespace {

// The status serves as both the error code and the end of the message; a status of 7 on read gives
// "read failed: 7".
platform::Error storageError(const char* what, const std::exception& cause) {
  std::int32_t status = secretStatus(cause);
  return platform::Error(kKeychainBearerStorageErrorDomain, status, std::string(what) + std::to_string(status));
}

}  // namespace

KeychainBearerStorage::KeychainBearerStorage(std::string service, std::string account,
                                             std::shared_ptr<platform::SecretStore> secrets)
    : service_(std::move(service)), account_(std::move(account)), secrets_(std::move(secrets)) {}

std::optional<std::string> KeychainBearerStorage::read() {
  std::lock_guard lock(mutex_);
  // The mark is fetched on every call. When the store cannot produce one, both marks are empty and
  // still compare equal, so the cache holds until a write or remove clears it.
  auto mark = secrets_->versionMark(service_, account_);
  if (cached_ && cached_->mark == mark) return cached_->secret;
  std::optional<std::string> data;
  try {
    data = secrets_->read(service_, account_);
  } catch (const std::exception& error) {
    // A failed read forgets the cached text, so the next call asks the store again instead of
    // returning a stale value.
    cached_.reset();
    throw storageError("read failed: ", error);
  }
  // Bytes that are not UTF-8 are returned and cached as no secret, and they are not read again
  // until the mark changes.
  if (data && !platform::isValidUTF8(*data)) data.reset();
  // The mark is taken before the read, so a change that lands between the two shows up as a
  // mismatch on the next call.
  cached_ = Cached{std::move(mark), data};
  return data;
}

void KeychainBearerStorage::write(const std::string& secret) {
  std::lock_guard lock(mutex_);
  // The next read asks the store: a failed write may have left either text, and another
  // process may write right after this one.
  cached_.reset();
  try {
    secrets_->write(service_, account_, secret);
  } catch (const std::exception& error) {
    throw storageError("write failed: ", error);
  }
}

void KeychainBearerStorage::remove() {
  std::lock_guard lock(mutex_);
  cached_.reset();
  try {
    secrets_->remove(service_, account_);
  } catch (const std::exception& error) {
    throw storageError("delete failed: ", error);
  }
}

}  // namespace quorlin::account
