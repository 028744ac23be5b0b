#pragma once

#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/account/AuthTokenStore.h"
#include "QuorlinAgent/platform/Clock.h"

namespace quorlin::account {

// The signed-in user's id: the "sub" of the stored identity token while someone is signed in
// (AuthSession::isSignedIn). One load of `store` (in memory unless the item changed); any thread.
std::optional<std::string> currentUserID(AuthTokenStore& store, platform::Date now);

// Whether the signed-in user is an administrator: the access token, then the identity token,
// carries the boolean claim "<namespace>/isAdmin" set to true, or an "email" whose lower-case
// form is on the administrator list.
bool isAdminClaim(AuthTokenStore& store, platform::Date now, const std::string& claimNamespace,
                  const std::vector<std::string>& adminEmails);

}  // namespace quorlin::account
