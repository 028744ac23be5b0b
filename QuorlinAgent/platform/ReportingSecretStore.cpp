/*
 * Wraps another SecretStore: read, write and remove each run through one template. On success it
 * clears the problem held under the call's key; on failure it records the problem and rethrows.
 * versionMark goes straight to the wrapped store.
 */
#include "QuorlinAgent/platform/ReportingSecretStore.h"

#include <exception>
#include <type_traits>
#include <utility>

namespace quorlin::platform {

ReportingSecretStore::ReportingSecretStore(std::shared_ptr<SecretStore> store,
                                           std::shared_ptr<SecretStoreProblems> problems)
    : store_(std::move(store)), problems_(std::move(problems)) {}

template <typename Operation>
auto ReportingSecretStore::reported(const char* verb, const std::string& service, const std::string& account,
                                    Operation operation) {
  // For example, reading service "api" account "token" has the key "read api/token", and a failure
  // is recorded as "cannot read api/token: " followed by the exception's text.
  std::string key = std::string(verb) + " " + service + "/" + account;
  try {
    // write and remove return nothing and read returns an optional, so this branch chooses at
    // compile time; resolve runs before read's result is returned.
    if constexpr (std::is_void_v<decltype(operation())>) {
      operation();
      problems_->resolve(key);
    } else {
      auto result = operation();
      problems_->resolve(key);
      return result;
    }
  } catch (const std::exception& error) {
    problems_->report(key, "cannot " + key + ": " + error.what());
    // Only std::exception is caught, and it is rethrown unchanged, so callers see the wrapped
    // store's own Error after it is recorded.
    throw;
  }
}

std::optional<std::string> ReportingSecretStore::read(const std::string& service, const std::string& account) {
  return reported("read", service, account, [&] { return store_->read(service, account); });
}

void ReportingSecretStore::write(const std::string& service, const std::string& account, std::string_view bytes) {
  reported("save", service, account, [&] { store_->write(service, account, bytes); });
}

void ReportingSecretStore::remove(const std::string& service, const std::string& account) {
  reported("remove", service, account, [&] { store_->remove(service, account); });
}

// Not reported: versionMark never throws, so it has no failure to record.
std::optional<std::string> ReportingSecretStore::versionMark(const std::string& service, const std::string& account) {
  return store_->versionMark(service, account);
}

}  // namespace quorlin::platform
