#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/account/AuthTokens.h"
#include "QuorlinAgent/platform/CrossProcessNotifications.h"
#include "QuorlinAgent/platform/Json.h"
#include "QuorlinAgent/platform/Log.h"
#include "QuorlinAgent/platform/SecretStore.h"

namespace quorlin::account_test {

using platform::Json;

// A home of the test's own under /tmp: HOME, the XDG folders, the log file and the file secret
// store point into it while it lives; the previous environment comes back afterwards.
class ScratchHome {
 public:
  ScratchHome();
  ~ScratchHome();
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }
  std::filesystem::path secretsRoot() const;
  std::filesystem::path runtimeFolder() const { return path_ / "runtime"; }

  // Sets a variable until the home goes.
  void setEnvironment(const std::string& name, const std::string& value);

 private:
  std::filesystem::path path_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// The lines a service logged.
class LogCapture {
 public:
  platform::LogFunction function();
  std::vector<std::string> lines() const;
  bool contains(const std::string& line) const;
  std::size_t count(const std::string& line) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// An unsigned compact token whose payload is `claims`.
std::string makeJWT(const Json& claims);
// A token set of the user `sub` (its identity token carries "sub" and "email").
account::AuthTokens tokensFor(const std::string& sub, platform::Date expiresAt,
                              std::optional<std::string> refreshToken = "refresh-1");

// A secret store in memory whose operations can be made to fail.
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

// The fake-services program on an ephemeral loopback port, ended with the fixture.
class FakeServices {
 public:
  FakeServices();
  ~FakeServices();
  FakeServices(const FakeServices&) = delete;
  FakeServices& operator=(const FakeServices&) = delete;

  const std::string& base() const { return base_; }
  // POST /__control/<path> with `body`; fails the test on anything but 200.
  void control(const std::string& path, const Json& body = Json::object());
  Json state();
  int count(const std::string& key);

  // Points the configuration (identity and web bases, client, audience) at this fake.
  void configure(ScratchHome& home);

 private:
  pid_t pid_ = -1;
  int stdinFD_ = -1;
  std::string base_;
};

// Polls `condition` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Returns once every notification posted to `centre` before the call has been delivered: a
// marker posted after them arrives after them.
void flushNotifications(platform::CrossProcessNotifications& centre);

// Seconds from now, in whole milliseconds.
platform::Date inSeconds(double seconds);

}  // namespace quorlin::account_test
