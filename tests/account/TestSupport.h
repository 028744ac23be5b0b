#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "QuorlinAgent/account/AuthTokens.h"
#include "QuorlinAgent/platform/CrossProcessNotifications.h"
#include "QuorlinAgent/platform/Json.h"
#include "support/Eventually.h"
#include "support/FakeServicesProcess.h"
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

// The fake-services program with what these tests add: its request counts and the
// configuration pointed at it.
class FakeServices : public quorlin::testing::FakeServicesProcess {
 public:
  // How many requests of `key` (a path, or "/oauth/token:<grant type>") the fake has answered.
  int count(const std::string& key);

  // Points the configuration (identity and web bases, client, audience) at this fake.
  void configure(quorlin::testing::TemporaryHome& home);
};

// Returns once every notification posted to `centre` before the call has been delivered: a
// marker posted after them arrives after them.
void flushNotifications(platform::CrossProcessNotifications& centre);

// Seconds from now, in whole milliseconds.
platform::Date inSeconds(double seconds);

}  // namespace quorlin::account_test
