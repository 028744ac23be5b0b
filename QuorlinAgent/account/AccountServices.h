#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/account/AccountTabModel.h"
#include "QuorlinAgent/account/AuthAccountEpoch.h"
#include "QuorlinAgent/account/AuthSession.h"
#include "QuorlinAgent/account/AuthTokenStore.h"
#include "QuorlinAgent/account/CurrentUser.h"
#include "QuorlinAgent/account/DeviceIdentity.h"
#include "QuorlinAgent/account/NativeAuthService.h"
#include "QuorlinAgent/account/ProfileSyncer.h"
#include "QuorlinAgent/account/WebAuthenticationSlot.h"
#include "QuorlinAgent/platform/CrossProcessNotifications.h"
#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/platform/HttpClient.h"
#include "QuorlinAgent/platform/Log.h"
#include "QuorlinAgent/platform/NotificationCenter.h"
#include "QuorlinAgent/platform/SecretStore.h"

namespace quorlin::account {

// The signed-in account of one process, built once by the composition root: the account epoch,
// the token store over the process's secret store, the session that hands out access tokens,
// the sign-in service, the profile sync and the device headers. Every reader of the sign-in state in the process
// reads this one token store, so a sign-in, a refresh or a sign-out is seen by all at once.
//
// Building it registers the epoch's cross-process observer and starts nothing else; the profile
// sync is started by its owner. Any thread may call the readers. It is always held by a
// shared_ptr (make()): the functions it hands out (bearer, the Account tab's) hold it only
// weakly and keep it for the length of one call, so a task that outlives its owner's wait (a
// push pass, a sign-in waiting for the browser) never reaches a destroyed account, and nothing
// it holds keeps it alive.
class AccountServices : public std::enable_shared_from_this<AccountServices> {
  struct Key {};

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
    // The process's two notification centres, its composition root's: required. Shared, as a
    // task may hold these services past the root, and sign-in notices are posted from jobs
    // queued on the main thread.
    std::shared_ptr<platform::CrossProcessNotifications> crossProcess;
    std::shared_ptr<platform::NotificationCenter> center;
    std::shared_ptr<platform::Defaults> standardDefaults;
    platform::SendFunction send;
    platform::LogFunction log;
    // Where a sign-in page waits for the browser; the URL routing of the same root hands the
    // callback to it. Required.
    std::shared_ptr<WebAuthenticationSlot> signInSlot;
  };

  static std::shared_ptr<AccountServices> make(Settings settings, Collaborators collaborators);
  // For make() only.
  AccountServices(Key, Settings settings, Collaborators collaborators);
  AccountServices(const AccountServices&) = delete;
  AccountServices& operator=(const AccountServices&) = delete;

  AuthAccountEpoch& epoch() { return epoch_; }
  AuthTokenStore& tokenStore() { return tokenStore_; }
  AuthSession& session() { return session_; }
  NativeAuthService& nativeAuth() { return nativeAuth_; }
  ProfileSyncer& profileSyncer() { return profileSyncer_; }
  const Settings& settings() const { return settings_; }

  // A bearer function over the session; none once these services are gone. Blocking when called.
  BearerFunction bearer();
  // The device headers of the process's requests to the maker's services, over its secret store
  // and standard defaults: one identifier for the whole process.
  const DeviceIdentity::HeaderWriter& deviceHeaders() const { return deviceHeaders_; }
  // The "sub" of the stored identity token while someone is signed in, read through these
  // services' own memo of the last subject.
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
  const DeviceIdentity::HeaderWriter deviceHeaders_;
  SubjectMemo subjectMemo_;
};

}  // namespace quorlin::account
