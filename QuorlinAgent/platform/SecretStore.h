#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "QuorlinAgent/platform/FileChanges.h"
#include "QuorlinAgent/platform/SecretStoreProblems.h"

namespace quorlin::platform {

// The domain of every failure of a secret store.
inline constexpr const char* kSecretStoreErrorDomain = "SecretStore";

// Storage of single secrets (the keychain's generic-password items): one byte string per
// service and account. Failures throw Error (domain kSecretStoreErrorDomain) with a readable description;
// a missing item is not a failure. Safe from any thread.
class SecretStore {
 public:
  virtual ~SecretStore();
  virtual std::optional<std::string> read(const std::string& service, const std::string& account) = 0;
  // Replaces the item atomically: a failed write leaves the old bytes in place.
  virtual void write(const std::string& service, const std::string& account, std::string_view bytes) = 0;
  // Removing a missing item succeeds.
  virtual void remove(const std::string& service, const std::string& account) = 0;

  // A mark of the item's present version, taken without opening or reading the item: two equal
  // marks mean it was neither written nor removed in between. Nothing when this store cannot
  // tell without reading (the default). Never throws.
  virtual std::optional<std::string> versionMark(const std::string& service, const std::string& account);
};

// Secrets as files: <root>/<service>/<account>, folders 0700, files 0600, each replaced by a
// temp file that is synced and renamed over it. Service and account must be plain file names
// (not empty, ".", ".." nor holding "/" or NUL); others are refused with an Error. Reads and
// writes alike close a folder of the store that others may enter, and refuse one that is not a
// real folder of this user; a read believes only a regular file of this user that nobody else
// may read, and refuses any other naming why.
class FileSecretStore : public SecretStore {
 public:
  // $XDG_DATA_HOME/quorlin/secrets
  static std::filesystem::path defaultRoot();

  // `changes` is the process's file watcher; without one, versionMark looks at the item itself.
  // `problems` hears of each folder of the store found open to other users and closed.
  explicit FileSecretStore(std::filesystem::path root, std::shared_ptr<FileChanges> changes = nullptr,
                           std::shared_ptr<SecretStoreProblems> problems = nullptr);

  std::optional<std::string> read(const std::string& service, const std::string& account) override;
  void write(const std::string& service, const std::string& account, std::string_view bytes) override;
  void remove(const std::string& service, const std::string& account) override;
  // The stamp of the file watcher it was given where the item's folder can be watched (every
  // change to the item moves it); elsewhere the file's device, inode, size and change times from
  // one lstat(2), or "absent". A write renames a new file over the old one, so it always changes
  // the inode; only two writes between two lstat marks that bring back the first inode with the
  // same size, within one tick of the file system's clock, would go unseen.
  std::optional<std::string> versionMark(const std::string& service, const std::string& account) override;

 private:
  // Checks (and with `create`, makes) one folder of the store, as the class comment says; false
  // when it is missing and was not to be made. Throws the refusal.
  bool securedFolder(const std::filesystem::path& folder, bool create);

  std::filesystem::path root_;
  std::shared_ptr<FileChanges> changes_;
  std::shared_ptr<SecretStoreProblems> problems_;
};

// Secrets in the Secret Service (libsecret), schema "com.quorlin.secret" with the attributes
// "service" and "account", in the default collection. Each call waits for the service's answer
// (D-Bus bounds every call; a locked keyring waits for the user's unlock prompt).
class LibsecretSecretStore : public SecretStore {
 public:
  std::optional<std::string> read(const std::string& service, const std::string& account) override;
  void write(const std::string& service, const std::string& account, std::string_view bytes) override;
  void remove(const std::string& service, const std::string& account) override;

  // True when a Secret Service answers on the session bus within `timeout` and has a default
  // collection. Never starts a bus.
  static bool isAvailable(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
};

// The secret store for a mode read at start (QUORLIN_SECRET_STORE, as Config::secretStoreMode
// gives it): "file" forces the file store at its default root, watched by `changes`; "auto" uses
// the Secret Service when one answers, else the file store. The Secret Service is probed once per
// process (at the first call in "auto" mode), so every store of the process agrees. With
// `problems`, the store's refusals and the folders it closed are recorded there
// (ReportingSecretStore).
std::shared_ptr<SecretStore> makeSecretStore(std::string_view mode, std::shared_ptr<FileChanges> changes = nullptr,
                                             std::shared_ptr<SecretStoreProblems> problems = nullptr);

}  // namespace quorlin::platform
