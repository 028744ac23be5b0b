#include "support/MemorySecretStore.h"

#include "QuorlinAgent/platform/Error.h"

namespace quorlin::testing {
namespace {

// The domain the platform's secret stores fail with.
constexpr const char* kSecretStoreDomain = "SecretStore";

}  // namespace

std::optional<std::string> MemorySecretStore::read(const std::string& service, const std::string& account) {
  std::lock_guard guard(mutex_);
  if (failReads) throw platform::Error(kSecretStoreDomain, *failReads, "read refused");
  auto it = items.find({service, account});
  if (it == items.end()) return std::nullopt;
  return it->second;
}

void MemorySecretStore::write(const std::string& service, const std::string& account, std::string_view bytes) {
  std::lock_guard guard(mutex_);
  if (failWrites) throw platform::Error(kSecretStoreDomain, *failWrites, "write refused");
  ++writes;
  items[{service, account}] = std::string(bytes);
}

void MemorySecretStore::remove(const std::string& service, const std::string& account) {
  std::lock_guard guard(mutex_);
  if (failRemoves) throw platform::Error(kSecretStoreDomain, *failRemoves, "remove refused");
  items.erase({service, account});
}

}  // namespace quorlin::testing
