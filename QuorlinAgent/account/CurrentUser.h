#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/account/AuthTokenStore.h"
#include "QuorlinAgent/platform/Clock.h"

namespace quorlin::account {

// The subject of the last token set asked about, kept by the owner of the token store. A request
// asks several times over the same set, and a set in memory is never changed, so its pointer
// tells whether the subject is still right. Any thread.
class SubjectMemo {
 public:
  // The "sub" of `tokens`' identity token, which it must hold.
  std::optional<std::string> subjectOf(const std::shared_ptr<const AuthTokens>& tokens);

 private:
  std::mutex mutex_;
  std::shared_ptr<const AuthTokens> tokens_;
  std::optional<std::string> subject_;
};

// The signed-in user's id: the "sub" of the stored identity token while someone is signed in
// (AuthSession::isSignedIn). One load of `store` (in memory unless the item changed), its subject
// read through `memo`; any thread.
std::optional<std::string> currentUserID(AuthTokenStore& store, platform::Date now, SubjectMemo& memo);

// Whether the signed-in user is an administrator: the access token, then the identity token,
// carries the boolean claim "<namespace>/isAdmin" set to true, or an "email" whose lower-case
// form is on the administrator list.
bool isAdminClaim(AuthTokenStore& store, platform::Date now, const std::string& claimNamespace,
                  const std::vector<std::string>& adminEmails);

}  // namespace quorlin::account
