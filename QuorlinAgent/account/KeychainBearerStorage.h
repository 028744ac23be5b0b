#pragma once

#include <memory>
#include <optional>
#include <string>

#include "QuorlinAgent/account/BearerSecretStorage.h"
#include "QuorlinAgent/platform/SecretStore.h"

namespace quorlin::account {

// One secret text in one secret item (service, account). Failures are Error(domain
// "KeychainBearerStorage", code the status) described "read failed: <status>",
// "write failed: <status>" or "delete failed: <status>".
class KeychainBearerStorage : public BearerSecretStorage {
 public:
  KeychainBearerStorage(std::string service, std::string account, std::shared_ptr<platform::SecretStore> secrets);

  // Nothing when no item exists or its bytes are not UTF-8.
  std::optional<std::string> read() override;
  // Replaces the item in one step; a refused write leaves the previous secret in place.
  void write(const std::string& secret) override;
  void remove() override;

  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }

 private:
  std::string service_;
  std::string account_;
  std::shared_ptr<platform::SecretStore> secrets_;
};

}  // namespace quorlin::account
