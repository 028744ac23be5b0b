/*
 * Serves reads, writes and removes from the public items map under a mutex. Each call first checks
 * its fail field, and when that is set it throws an Error of the secret store's domain with that
 * code, before touching items or the write count.
 */
#include "support/MemorySecretStore.h"

#include "QuorlinAgent/platform/Error.h"

namespace quorlin::testing {

std::optional<std::string> MemorySecretStore::read(const std::string& service, const std::string& account) {
  std::lock_guard guard(mutex_);
  if (failReads) throw platform::Error(platform::kSecretStoreErrorDomain, *failReads, "read refused");
  // An absent service and account pair gives nullopt, not an error.
  auto it = items.find({service, account});
  if (it == items.end()) return std::nullopt;
  return it->second;
}

void MemorySecretStore::write(const std::string& service, const std::string& account, std::string_view bytes) {
  std::lock_guard guard(mutex_);
  if (failWrites) throw platform::Error(platform::kSecretStoreErrorDomain, *failWrites, "write refused");
  ++writes;
  items[{service, account}] = std::string(bytes);
}

void MemorySecretStore::remove(const std::string& service, const std::string& account) {
  std::lock_guard guard(mutex_);
  if (failRemoves) throw platform::Error(platform::kSecretStoreErrorDomain, *failRemoves, "remove refused");
  items.erase({service, account});
}

}  // namespace quorlin::testing
