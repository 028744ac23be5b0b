/*
 * Signs out in a fixed order. The auth-changed notice is posted whether or not the store gave the
 * tokens up, so every view rereads what the store really holds.
 */
#include "QuorlinAgent/account/SignOut.h"

#include "QuorlinAgent/account/NativeAuthService.h"

namespace quorlin::account {

bool signOut(platform::Defaults& standardDefaults, AuthTokenStore& store, const std::function<void()>& postAuthChanged,
             const platform::LogFunction& log) {
  try {
    standardDefaults.set(kForceChooserKey, true);
  } catch (const std::exception& error) {
    if (log) log(std::string("sign-out: forceChooser not stored: ") + error.what());
  }
  bool removed = store.clear();
  if (postAuthChanged) postAuthChanged();
  return removed;
}

}  // namespace quorlin::account
