#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "QuorlinAgent/account/AuthAccountEpoch.h"
#include "QuorlinAgent/account/AuthTokens.h"
#include "QuorlinAgent/platform/Log.h"
#include "QuorlinAgent/platform/SecretStore.h"

namespace quorlin::account {

inline constexpr const char* kAuthTokensService = "com.quorlin.auth";
inline constexpr const char* kAuthTokensAccount = "auth0-tokens";

// The stored token set: one secret item holding the token set's JSON document, kept decoded in
// memory so that the many readers of a request (identity, authoriser, fence) cost no file and no
// log line. The copy in memory is replaced
// - by this store's own save and clear, at once;
// - by a change of account announced by any process ("com.quorlin.auth.owner-changed", which
//   moves the epoch): the next load reads the item again;
// - by a write no notification announced (another process refreshing the same account's tokens,
//   a hand edit): each load compares the secret store's version mark of the item, a stat(2) for
//   the file store, and reads again when it moved. A store that cannot mark versions (the Secret
//   Service) is read again only on the first two.
// So the "AuthTokenStore.load …" log lines mark real reads of the item. Any thread; the lock is
// never held while the secret store is read or written.
class AuthTokenStore {
 public:
  AuthTokenStore(std::shared_ptr<platform::SecretStore> secrets, AuthAccountEpoch& epoch, platform::LogFunction log);

  // The stored set, or nothing (missing item, store failure, undecodable document). Never throws.
  // A store failure is not kept: the next load asks the store again.
  std::optional<AuthTokens> load();

  // What load() gives, shared instead of copied, for the readers of every request. A set is
  // never changed once made (a new one replaces it), so the same pointer means the same set.
  // Null when load() gives nothing.
  std::shared_ptr<const AuthTokens> current();

  // Replaces the stored set. Throws AuthError::keychain with the store's status when the store
  // refuses; the previous set then stays stored and no owner change is announced.
  void save(const AuthTokens& tokens);

  // Removes the stored set; never throws. False when the store refused: the set then stays
  // stored, the refusal is logged ("AuthTokenStore.clear failed: <description>") and no owner
  // change is announced.
  bool clear();

 private:
  // What a load found, with the epoch and the item's version mark taken before the read.
  struct Cached {
    std::shared_ptr<const AuthTokens> tokens;
    std::int64_t epoch;
    std::optional<std::string> mark;
  };

  std::optional<std::string> versionMark() const;
  // The item as the secret store holds it now, with its log lines; `readable` tells whether the
  // store answered (found or missing) rather than failed.
  std::shared_ptr<const AuthTokens> readItem(bool& readable);
  // What this store has just written becomes the set in memory.
  void keep(std::shared_ptr<const AuthTokens> tokens);

  std::shared_ptr<platform::SecretStore> secrets_;
  AuthAccountEpoch& epoch_;
  platform::LogFunction log_;

  std::mutex mutex_;
  std::optional<Cached> cached_;
  // Counts this store's successful writes, so a read that raced one never replaces what it wrote.
  std::uint64_t writes_ = 0;
};

}  // namespace quorlin::account
