#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "QuorlinAgent/platform/SecretStore.h"

namespace quorlin::testing {

// A secret store in memory whose operations can be made to fail, as the keyring fails: with an
// Error of the secret store's domain and the code the test chose.
class MemorySecretStore : public platform::SecretStore {
 public:
  std::optional<std::string> read(const std::string& service, const std::string& account) override;
  void write(const std::string& service, const std::string& account, std::string_view bytes) override;
  void remove(const std::string& service, const std::string& account) override;

  std::optional<long long> failReads, failWrites, failRemoves;  // the error code to throw
  int writes = 0;
  std::map<std::pair<std::string, std::string>, std::string> items;

 private:
  std::mutex mutex_;
};

}  // namespace quorlin::testing
