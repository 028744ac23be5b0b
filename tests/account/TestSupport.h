#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "QuorlinAgent/account/AuthTokens.h"
#include "QuorlinAgent/platform/CrossProcessNotifications.h"
#include "QuorlinAgent/platform/Json.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/MemorySecretStore.h"
#include "support/TemporaryHome.h"

namespace quorlin::account_test {

using platform::Json;
// The shared test pieces these tests use by their plain names.
using quorlin::testing::eventually;
using quorlin::testing::LogCapture;
using quorlin::testing::MemorySecretStore;
using quorlin::testing::TemporaryHome;

// An unsigned compact token whose payload is `claims`.
std::string makeJWT(const Json& claims);
// A token set of the user `sub` (its identity token carries "sub" and "email").
account::AuthTokens tokensFor(const std::string& sub, platform::Date expiresAt,
                              std::optional<std::string> refreshToken = "refresh-1");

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
  void configure(quorlin::testing::TemporaryHome& home);

 private:
  pid_t pid_ = -1;
  int stdinFD_ = -1;
  std::string base_;
};

// Returns once every notification posted to `centre` before the call has been delivered: a
// marker posted after them arrives after them.
void flushNotifications(platform::CrossProcessNotifications& centre);

// Seconds from now, in whole milliseconds.
platform::Date inSeconds(double seconds);

}  // namespace quorlin::account_test
