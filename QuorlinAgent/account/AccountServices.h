#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/account/AccountTabModel.h"
#include "QuorlinAgent/account/AuthAccountEpoch.h"
#include "QuorlinAgent/account/AuthSession.h"
#include "QuorlinAgent/account/AuthTokenStore.h"
#include "QuorlinAgent/account/NativeAuthService.h"
#include "QuorlinAgent/account/ProfileSyncer.h"
#include "QuorlinAgent/platform/CrossProcessNotifications.h"
#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/platform/HttpClient.h"
#include "QuorlinAgent/platform/Log.h"
#include "QuorlinAgent/platform/NotificationCenter.h"
#include "QuorlinAgent/platform/SecretStore.h"

namespace quorlin::account {

// The signed-in account of one process, built once by the composition root: the account epoch,
// the token store over the process's secret store, the session that hands out access tokens,
// the sign-in service and the profile sync. Every reader of the sign-in state in the process
// reads this one token store, so a sign-in, a refresh or a sign-out is seen by all at once.
//
// Building it registers the epoch's cross-process observer and starts nothing else; the profile
// sync is started by its owner. Any thread may call the readers; the members live as long as
// this object, which outlives every task that uses them.
class AccountServices {
 public:
  // The deployment values the account uses, read once at start.
  struct Settings {
    std::string identityBase;
    std::string oauthClientID;
    std::string oauthAudience;
    // The checklist web site: the account's profile is sent there after each sign-in.
    std::string gravellionBase;
    std::string adminClaimNamespace;
    std::vector<std::string> adminEmails;
    // The program that opens the sign-in page.
    std::string browser;
  };
  struct Collaborators {
    std::shared_ptr<platform::SecretStore> secrets;
    platform::CrossProcessNotifications* crossProcess = nullptr;
    platform::NotificationCenter* center = nullptr;
    std::shared_ptr<platform::Defaults> standardDefaults;
    platform::SendFunction send;
    platform::LogFunction log;
  };

  AccountServices(Settings settings, Collaborators collaborators);
  AccountServices(const AccountServices&) = delete;
  AccountServices& operator=(const AccountServices&) = delete;

  AuthAccountEpoch& epoch() { return epoch_; }
  AuthTokenStore& tokenStore() { return tokenStore_; }
  AuthSession& session() { return session_; }
  NativeAuthService& nativeAuth() { return nativeAuth_; }
  ProfileSyncer& profileSyncer() { return profileSyncer_; }
  const Settings& settings() const { return settings_; }

  // A bearer function over the session. Blocking when called.
  BearerFunction bearer() { return session_.bearer(); }
  // The "sub" of the stored identity token while someone is signed in.
  std::optional<std::string> currentUserID();
  // Whether the signed-in account carries the administrator claim (see isAdminClaim).
  bool isAdminClaim();
  // AuthSession::isSignedIn over this token store, now.
  bool isSignedIn();
  // The sign-out steps of the panel and the Account tab; false when the tokens stayed stored.
  bool signOut();
  // The Account tab's collaborators over these services.
  AccountTabModel::Environment accountTabEnvironment();

 private:
  const Settings settings_;
  const Collaborators collaborators_;
  AuthAccountEpoch epoch_;
  AuthTokenStore tokenStore_;
  AuthSession session_;
  NativeAuthService nativeAuth_;
  ProfileSyncer profileSyncer_;
};

}  // namespace quorlin::account
