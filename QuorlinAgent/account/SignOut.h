#pragma once

#include <functional>

#include "QuorlinAgent/account/AuthTokenStore.h"
#include "QuorlinAgent/platform/Defaults.h"

namespace quorlin::account {

// The sign-out of the tray panel and of the Account tab, in this order: "quorlin.signIn.forceChooser"
// set to true in the standard defaults (so the next interactive sign-in offers the account
// chooser), the stored token set removed, "com.quorlin.auth.changed" posted. Returns whether the
// store gave the token set up: false when removing it failed and the tokens stay (the store logs
// why), so a caller shows what the store holds rather than assuming the user is signed out. A
// forceChooser write that fails is logged and the sign-out goes on. Blocking only for the
// defaults and secret writes; main thread in the views.
bool signOut(platform::Defaults& standardDefaults, AuthTokenStore& store, const std::function<void()>& postAuthChanged,
             const platform::LogFunction& log);

}  // namespace quorlin::account
