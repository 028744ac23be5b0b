#include "QuorlinAgent/account/KeychainBearerStorage.h"

#include "QuorlinAgent/account/SecretStatus.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Json.h"

namespace quorlin::account {
namespace {

platform::Error storageError(const char* what, const std::exception& cause) {
  std::int32_t status = secretStatus(cause);
  return platform::Error("KeychainBearerStorage", status, std::string(what) + std::to_string(status));
}

}  // namespace

KeychainBearerStorage::KeychainBearerStorage(std::string service, std::string account,
                                             std::shared_ptr<platform::SecretStore> secrets)
    : service_(std::move(service)), account_(std::move(account)), secrets_(std::move(secrets)) {}

std::optional<std::string> KeychainBearerStorage::read() {
  std::optional<std::string> data;
  try {
    data = secrets_->read(service_, account_);
  } catch (const std::exception& error) {
    throw storageError("read failed: ", error);
  }
  if (!data || !platform::isValidUTF8(*data)) return std::nullopt;
  return data;
}

void KeychainBearerStorage::write(const std::string& secret) {
  try {
    secrets_->write(service_, account_, secret);
  } catch (const std::exception& error) {
    throw storageError("write failed: ", error);
  }
}

void KeychainBearerStorage::remove() {
  try {
    secrets_->remove(service_, account_);
  } catch (const std::exception& error) {
    throw storageError("delete failed: ", error);
  }
}

}  // namespace quorlin::account
