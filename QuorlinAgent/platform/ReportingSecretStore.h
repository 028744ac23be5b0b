#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "QuorlinAgent/platform/SecretStore.h"
#include "QuorlinAgent/platform/SecretStoreProblems.h"

namespace quorlin::platform {

// A secret store that tells its refusals: every failure of the store it wraps is recorded in
// `problems` (one log line while it repeats, a line of the MCP status) and passed on unchanged;
// the next success of the same operation on the same item drops it again. Nothing else differs.
// Any thread, as the wrapped store.
class ReportingSecretStore : public SecretStore {
 public:
  ReportingSecretStore(std::shared_ptr<SecretStore> store, std::shared_ptr<SecretStoreProblems> problems);

  std::optional<std::string> read(const std::string& service, const std::string& account) override;
  void write(const std::string& service, const std::string& account, std::string_view bytes) override;
  void remove(const std::string& service, const std::string& account) override;
  std::optional<std::string> versionMark(const std::string& service, const std::string& account) override;

 private:
  // Runs one operation of the wrapped store, recording its outcome under "<verb> <service>/<account>".
  template <typename Operation>
  auto reported(const char* verb, const std::string& service, const std::string& account, Operation operation);

  const std::shared_ptr<SecretStore> store_;
  const std::shared_ptr<SecretStoreProblems> problems_;
};

}  // namespace quorlin::platform
