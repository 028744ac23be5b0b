#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "QuorlinAgent/account/BearerSecretStorage.h"
#include "QuorlinAgent/platform/SecretStore.h"

namespace quorlin::account {

// The domain of the bearer storage's failures.
inline constexpr const char* kKeychainBearerStorageErrorDomain = "KeychainBearerStorage";

// One secret text in one secret item (service, account). Failures are Error(domain
// kKeychainBearerStorageErrorDomain, code the status) described "read failed: <status>",
// "write failed: <status>" or "delete failed: <status>".
//
// The HTTP transport checks the bearer on every request, on its event loop, so the text is kept
// in memory after the first read: a store that can mark an item's version without reading it
// (the file store) is asked for the mark on each read and read again only when it changed, so
// writes by any other object or process are seen at once; a store that cannot (the Secret
// Service) is read again only after this object wrote or removed the item, so the agent keeps
// one storage object for its bearer and hands it to everything that rotates the secret.
// Thread-safe.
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

  struct Cached {
    std::optional<std::string> mark;
    std::optional<std::string> secret;
  };
  std::mutex mutex_;
  std::optional<Cached> cached_;
};

}  // namespace quorlin::account
