/*
 * Builds one account's services in member declaration order, each member wired to earlier ones.
 * The epoch sits over both notification centres and the token store over the secrets and epoch.
 * The session loads, saves and clears tokens through that store, and sign-in uses the same store
 * and the session's token. The initializers read the settings_ and collaborators_ members, not the
 * moved-from parameters, so reordering the members would hand them unbuilt objects. Functions
 * given to other code hold the object weakly and lock it for one call.
 */
#include "QuorlinAgent/account/AccountServices.h"

#include "QuorlinAgent/account/CurrentUser.h"
#include "QuorlinAgent/account/InteractiveSignIn.h"
#include "QuorlinAgent/account/SignOut.h"
#include "QuorlinAgent/account/WebAuthenticationSession.h"
#include "QuorlinAgent/platform/Clock.h"

namespace quorlin::account {

// The private Key keeps any other code from calling the constructor, so every instance lives in a
// shared_ptr and weak_from_this works.
std::shared_ptr<AccountServices> AccountServices::make(Settings settings, Collaborators collaborators) {
  return std::make_shared<AccountServices>(Key{}, std::move(settings), std::move(collaborators));
}

// The collaborators below capture `this`: each is a member of this object, called only through it.
AccountServices::AccountServices(Key, Settings settings, Collaborators collaborators)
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
              collaborators_.send, collaborators_.signInSlot,
              WebAuthenticationSession::browserOpener(collaborators_.signInSlot, settings_.browser)),
          collaborators_.standardDefaults,
          &tokenStore_,
          [this] { return session_.validAccessToken(); },
          collaborators_.send,
          settings_.gravellionBase,
          collaborators_.log,
          [center = collaborators_.center] { postAuthChanged(*center); },
      }),
      profileSyncer_(*collaborators_.center),
      deviceHeaders_(
          DeviceIdentity::headerWriter(collaborators_.secrets, collaborators_.standardDefaults, collaborators_.log)) {}

BearerFunction AccountServices::bearer() {
  // Once the services are gone this yields no token; otherwise the lock keeps them alive through
  // the possibly blocking token call.
  return [weak = weak_from_this()]() -> std::optional<std::string> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    return self->session_.validAccessToken();
  };
}

std::optional<std::string> AccountServices::currentUserID() {
  // The subject memo is this object's own, so the lookup shares it across calls.
  return account::currentUserID(tokenStore_, platform::systemNow(), subjectMemo_);
}

bool AccountServices::isAdminClaim() {
  // The admin check uses the claim namespace and the email list from the settings read at start.
  return account::isAdminClaim(tokenStore_, platform::systemNow(), settings_.adminClaimNamespace,
                               settings_.adminEmails);
}

bool AccountServices::isSignedIn() { return AuthSession::isSignedIn(tokenStore_, platform::systemNow()); }

bool AccountServices::signOut() {
  // The auth-changed post captures the centre itself, not this object.
  return account::signOut(
      *collaborators_.standardDefaults, tokenStore_, [center = collaborators_.center] { postAuthChanged(*center); },
      collaborators_.log);
}

AccountTabModel::Environment AccountServices::accountTabEnvironment() {
  AccountTabModel::Environment environment;
  // The sign-in runs in a task that may wait minutes for the browser, past the window and the
  // root: it holds these services only while it runs.
  std::weak_ptr<AccountServices> weak = weak_from_this();
  // Each function locks the weak pointer anew on every call and answers as signed out, with no
  // tokens, once the services are gone.
  environment.loadTokens = [weak]() -> std::optional<AuthTokens> {
    auto self = weak.lock();
    return self ? self->tokenStore_.load() : std::nullopt;
  };
  environment.isSignedIn = [weak] {
    auto self = weak.lock();
    return self && self->isSignedIn();
  };
  environment.signIn = [weak] {
    auto self = weak.lock();
    // A sign-in after the services are gone fails as a canceled login, the same error a user
    // cancel raises.
    if (!self) throw WebAuthenticationSession::canceledLoginError();
    self->nativeAuth_.signIn();
  };
  // The defaults and the log are shared directly; they do not depend on these services staying
  // alive.
  environment.standardDefaults = collaborators_.standardDefaults;
  environment.log = collaborators_.log;
  environment.signOut = [weak] {
    auto self = weak.lock();
    return self && self->signOut();
  };
  // Without a notification centre the environment has no observeAuthChanges, and the tab then gets
  // no change notices.
  if (auto center = collaborators_.center) {
    environment.observeAuthChanges = [center](std::function<void()> handler) {
      return center->observe(kAuthChangedNotification, std::move(handler));
    };
  }
  return environment;
}

}  // namespace quorlin::account
