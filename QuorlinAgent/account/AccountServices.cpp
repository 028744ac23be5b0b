#include "QuorlinAgent/account/AccountServices.h"

#include "QuorlinAgent/account/CurrentUser.h"
#include "QuorlinAgent/account/InteractiveSignIn.h"
#include "QuorlinAgent/account/SignOut.h"
#include "QuorlinAgent/account/WebAuthenticationSession.h"
#include "QuorlinAgent/platform/Clock.h"

namespace quorlin::account {

AccountServices::AccountServices(Settings settings, Collaborators collaborators)
    : settings_(std::move(settings)),
      collaborators_(std::move(collaborators)),
      epoch_(*collaborators_.crossProcess, *collaborators_.center),
      tokenStore_(collaborators_.secrets, epoch_, collaborators_.log),
      session_(AuthRefreshClient(settings_.identityBase, settings_.oauthClientID, collaborators_.send),
               AuthSession::Collaborators{
                   [this] { return tokenStore_.load(); },
                   [this](const AuthTokens& tokens) { tokenStore_.save(tokens); },
                   [this] { tokenStore_.clear(); },
                   [this] { return epoch_.current(); },
               },
               *collaborators_.center, collaborators_.log),
      nativeAuth_(NativeAuthService::Collaborators{
          std::make_shared<InteractiveSignIn>(
              InteractiveSignIn::Configuration{settings_.identityBase, settings_.oauthClientID,
                                               settings_.oauthAudience},
              collaborators_.send, WebAuthenticationSession::browserOpener(settings_.browser)),
          collaborators_.standardDefaults,
          &tokenStore_,
          [this] { return session_.validAccessToken(); },
          collaborators_.send,
          settings_.gravellionBase,
          collaborators_.log,
          postAuthChanged,
      }),
      profileSyncer_(*collaborators_.center) {}

std::optional<std::string> AccountServices::currentUserID() {
  return account::currentUserID(tokenStore_, platform::systemNow());
}

bool AccountServices::isAdminClaim() {
  return account::isAdminClaim(tokenStore_, platform::systemNow(), settings_.adminClaimNamespace,
                               settings_.adminEmails);
}

bool AccountServices::isSignedIn() { return AuthSession::isSignedIn(tokenStore_, platform::systemNow()); }

bool AccountServices::signOut() {
  return account::signOut(*collaborators_.standardDefaults, tokenStore_, postAuthChanged, collaborators_.log);
}

AccountTabModel::Environment AccountServices::accountTabEnvironment() {
  AccountTabModel::Environment environment;
  environment.loadTokens = [this] { return tokenStore_.load(); };
  environment.isSignedIn = [this] { return isSignedIn(); };
  environment.signIn = [this] { nativeAuth_.signIn(); };
  environment.standardDefaults = collaborators_.standardDefaults;
  environment.log = collaborators_.log;
  environment.signOut = [this] { return signOut(); };
  if (auto* center = collaborators_.center) {
    environment.observeAuthChanges = [center](std::function<void()> handler) {
      return center->observe(kAuthChangedNotification, std::move(handler));
    };
  }
  return environment;
}

}  // namespace quorlin::account
