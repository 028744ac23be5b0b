/*
 * Exercises the secret stores. FileSecretStore is run under a temporary home: its default root
 * below the XDG data home, text and binary values, private modes, refused names, refused open
 * files and links, and a failed write that keeps the old value. makeSecretStore is checked for its
 * choice between the file store and the Secret Service, driven by QUORLIN_SECRET_STORE and by
 * whether a session bus exists. LibsecretSecretStore runs against a keyring daemon on a private
 * bus. Steps that need process-wide settings, a file-size limit or a private session bus, run in
 * helper processes.
 */
#include "QuorlinAgent/platform/SecretStore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <iostream>

#include "HelperProcess.h"
#include "QuorlinAgent/platform/Error.h"
#include "support/Patience.h"
#include "support/TemporaryHome.h"

namespace quorlin::platform {
namespace {

using namespace std::chrono_literals;
using quorlin::testing::TemporaryHome;

// Masks only 0777, so the special bits do not count, and a missing path gives 0.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

// Counts entries whose names contain ".tmp-". A missing folder makes directory_iterator throw.
std::size_t tempFilesIn(const std::filesystem::path& folder) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().find(".tmp-") != std::string::npos) ++count;
  return count;
}

TEST(FileSecretStoreTest, DefaultRootFollowsXDGDataHome) {
  TemporaryHome home;
  // The expected root is quorlin/secrets below the temporary home's data folder.
  EXPECT_EQ(FileSecretStore::defaultRoot(), home.root() / "data/quorlin/secrets");
}

TEST(FileSecretStoreTest, WriteReadReplaceRemove) {
  TemporaryHome home;
  FileSecretStore store(FileSecretStore::defaultRoot());
  // A secret that was never written reads as nullopt, not as an error or an empty string.
  EXPECT_EQ(store.read("com.quorlin.auth", "auth0-tokens"), std::nullopt);
  store.write("com.quorlin.auth", "auth0-tokens", R"({"access_token":"a"})");
  store.write("com.quorlin.auth", "other", "x");
  EXPECT_EQ(store.read("com.quorlin.auth", "auth0-tokens"), R"({"access_token":"a"})");
  // This value is 10 bytes, including a NUL, 0x01 and 0xff, so the store must keep values byte for
  // byte and not as C strings.
  std::string binary("\0\x01\xff secret\n", 10);
  store.write("com.quorlin.auth", "auth0-tokens", binary);
  EXPECT_EQ(store.read("com.quorlin.auth", "auth0-tokens"), binary);
  EXPECT_EQ(store.read("com.quorlin.auth", "other"), "x");
  // An empty value is stored and reads back as "", which is not the same as missing.
  store.write("com.quorlin.auth", "other", "");
  EXPECT_EQ(store.read("com.quorlin.auth", "other"), "");

  // Removing twice, or removing from a service never written, does not throw.
  store.remove("com.quorlin.auth", "auth0-tokens");
  store.remove("com.quorlin.auth", "auth0-tokens");
  store.remove("com.quorlin.never", "written");
  EXPECT_EQ(store.read("com.quorlin.auth", "auth0-tokens"), std::nullopt);
  EXPECT_EQ(store.read("com.quorlin.auth", "other"), "");
}

TEST(FileSecretStoreTest, FoldersArePrivateAndFilesOwnerOnly) {
  TemporaryHome home;
  auto root = FileSecretStore::defaultRoot();
  FileSecretStore store(root);
  ::umask(0);
  store.write("com.quorlin.device", "device-id", "id");
  ::umask(022);
  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_EQ(modeOf(root / "com.quorlin.device"), 0700u);
  EXPECT_EQ(modeOf(root / "com.quorlin.device/device-id"), 0600u);
  // A successful write leaves no temp file in the folder.
  EXPECT_EQ(tempFilesIn(root / "com.quorlin.device"), 0u);
}

TEST(FileSecretStoreTest, NamesThatCouldLeaveTheFolderAreRefused) {
  TemporaryHome home;
  auto root = home.root() / "secrets";
  FileSecretStore store(root);
  // Each name must be refused as service or account, by write, read and remove alike. The last
  // name is 5 bytes with an embedded NUL.
  const std::string bad[] = {"", ".", "..", "a/b", "../escape", "/abs", std::string("nul\0x", 5)};
  for (const auto& name : bad) {
    EXPECT_THROW(store.write(name, "account", "x"), Error) << name;
    EXPECT_THROW(store.write("service", name, "x"), Error) << name;
    EXPECT_THROW(store.read(name, "account"), Error) << name;
    EXPECT_THROW(store.remove("service", name), Error) << name;
  }
  // "../escape" created nothing outside the root.
  EXPECT_FALSE(std::filesystem::exists(home.root() / "escape"));
  // Dots inside a name are fine.
  store.write("com.quorlin.auth", "..hidden..", "ok");
  EXPECT_EQ(store.read("com.quorlin.auth", "..hidden.."), "ok");
}

TEST(FileSecretStoreTest, FilesOthersCouldReadOrLinksAreNotBelieved) {
  TemporaryHome home;
  auto root = home.root() / "secrets";
  FileSecretStore store(root);
  store.write("s", "open", "v");
  ::chmod((root / "s/open").c_str(), 0644);
  // A secret file with mode 0644 is refused on read instead of returned.
  EXPECT_THROW(store.read("s", "open"), Error);
  std::ofstream(home.root() / "elsewhere") << "planted";
  std::filesystem::create_symlink(home.root() / "elsewhere", root / "s/link");
  // A symbolic link in a service folder is refused even though its target is readable.
  EXPECT_THROW(store.read("s", "link"), Error);
}

// In a process of its own, a file-size limit makes the new bytes fail to be written: the old
// secret must stay readable and no temp file may be left behind.
int failedWriteHelper() {
  // The child process finds its root through an environment variable set by the parent test.
  FileSecretStore store(std::getenv("QUORLIN_TEST_SECRETS"));
  store.write("com.quorlin.auth", "auth0-tokens", "old tokens");
  ::signal(SIGXFSZ, SIG_IGN);
  // The soft and hard limits are both 1024 bytes: "old tokens" fits, but 4096 bytes do not.
  rlimit limit{1024, 1024};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
  try {
    store.write("com.quorlin.auth", "auth0-tokens", std::string(4096, 'n'));
    std::cerr << "the oversized write succeeded\n";
    // Exit codes 10 to 14 each name the step that went wrong, and the parent shows them as
    // exitCode.
    return 11;
  } catch (const Error& error) {
    if (error.domain() != kSecretStoreErrorDomain) return 12;
  }
  // The old value must still read back, so the failed write cannot have changed the file in place.
  if (store.read("com.quorlin.auth", "auth0-tokens") != "old tokens") return 13;
  if (tempFilesIn(std::filesystem::path(std::getenv("QUORLIN_TEST_SECRETS")) / "com.quorlin.auth") != 0) return 14;
  return 0;
}
QUORLIN_TEST_HELPER_PROCESS(secret_failed_write, failedWriteHelper);

TEST(FileSecretStoreTest, AFailedWriteLeavesTheOldSecret) {
  TemporaryHome home;
  // The variable is set before the child starts, so the child inherits it.
  home.setEnvironment("QUORLIN_TEST_SECRETS", (home.root() / "secrets").string());
  auto result = testing::runHelper("secret_failed_write", quorlin::testing::kPatience);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST(SecretStoreTest, FileModeForcesTheFileStoreAndNoBusMeansTheFileStore) {
  TemporaryHome home;
  home.setEnvironment("QUORLIN_SECRET_STORE", "file");
  // The file mode gives a FileSecretStore without checking for a bus.
  EXPECT_NE(dynamic_cast<FileSecretStore*>(makeSecretStore().get()), nullptr);

  home.setEnvironment("QUORLIN_SECRET_STORE", "auto");
  // Without a session bus address the Secret Service is unavailable, so auto falls back to the
  // file store under the default root.
  home.setEnvironment("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  EXPECT_FALSE(LibsecretSecretStore::isAvailable());
  auto store = makeSecretStore();
  ASSERT_NE(dynamic_cast<FileSecretStore*>(store.get()), nullptr);
  store->write("s", "a", "v");
  EXPECT_TRUE(std::filesystem::exists(home.root() / "data/quorlin/secrets/s/a"));
}

// Inside a private session bus: starts a keyring daemon unlocked with a test password and
// exercises the Secret Service store. Exit 20 means no Secret Service could be had.
int libsecretHelper() {
  // The daemon starts only its secrets component, unlocked with the test password, so items can be
  // written without a prompt.
  auto started = runProcess({"gnome-keyring-daemon", "--unlock", "--components=secrets"}, quorlin::testing::kPatience,
                            "quorlin-test-password");
  // Exit 20 tells the parent to skip rather than fail.
  if (started.timedOut || started.exitCode != 0) {
    std::cerr << "gnome-keyring-daemon failed: " << started.err;
    return 20;
  }
  if (!LibsecretSecretStore::isAvailable(quorlin::testing::kPatience)) {
    std::cerr << "the keyring daemon does not answer as a Secret Service";
    return 20;
  }
  // Prints each failed check to stderr and lets later checks run, so one run lists every failure.
  auto check = [](bool ok, const char* what) {
    if (!ok) std::cerr << "failed: " << what << "\n";
    return ok;
  };
  try {
    LibsecretSecretStore store;
    bool ok = true;
    ok &= check(store.read("com.quorlin.auth", "auth0-tokens") == std::nullopt, "missing item reads as nothing");
    store.write("com.quorlin.auth", "auth0-tokens", "first");
    // Overwrites the first value with 8 bytes that include a NUL and 0xff. The next two writes
    // share the account or the service with it, showing items are keyed by both together.
    store.write("com.quorlin.auth", "auth0-tokens", std::string("\0second\xff", 8));
    store.write("com.quorlin.auth", "other", "o");
    store.write("com.quorlin.device", "auth0-tokens", "d");
    ok &= check(store.read("com.quorlin.auth", "auth0-tokens") == std::string("\0second\xff", 8), "replaced bytes");
    ok &= check(store.read("com.quorlin.auth", "other") == "o", "other account");
    ok &= check(store.read("com.quorlin.device", "auth0-tokens") == "d", "other service");
    store.remove("com.quorlin.auth", "auth0-tokens");
    // Removing an item that is already gone does not throw.
    store.remove("com.quorlin.auth", "auth0-tokens");
    ok &= check(store.read("com.quorlin.auth", "auth0-tokens") == std::nullopt, "removed");
    ok &= check(store.read("com.quorlin.auth", "other") == "o", "the other item stays");

    ::setenv("QUORLIN_SECRET_STORE", "auto", 1);  // NOLINT(concurrency-mt-unsafe): read on this thread only
    // With a Secret Service answering, auto picks LibsecretSecretStore.
    ok &= check(dynamic_cast<LibsecretSecretStore*>(makeSecretStore().get()) != nullptr, "auto picks the service");
    ::setenv("QUORLIN_SECRET_STORE", "file", 1);  // NOLINT(concurrency-mt-unsafe): read on this thread only
    ok &= check(dynamic_cast<FileSecretStore*>(makeSecretStore().get()) != nullptr, "file forces the file store");
    return ok ? 0 : 1;
  } catch (const std::exception& error) {
    std::cerr << "error: " << error.what() << "\n";
    // Any exception gives exit 2, kept apart from failed checks (1) and from no service (20).
    return 2;
  }
}
QUORLIN_TEST_HELPER_PROCESS(libsecret_store, libsecretHelper);

TEST(LibsecretSecretStoreTest, StoresInAPrivateSecretService) {
  // The program name is passed as $0, so `command -v` looks it up on PATH without the shell
  // parsing the name.
  for (const char* program : {"dbus-run-session", "gnome-keyring-daemon"}) {
    auto found = runProcess({"sh", "-c", "command -v \"$0\"", program}, quorlin::testing::kPatience);
    if (found.exitCode != 0) GTEST_SKIP() << program << " is not installed (scripts/install-deps installs it)";
  }
  TemporaryHome home;
  home.setEnvironment("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  // dbus-run-session runs the helper on a fresh session bus that ends when the helper does. The
  // time limit is three times the usual patience because a daemon must start first.
  auto result = testing::runHelper("libsecret_store", 3 * quorlin::testing::kPatience, {"dbus-run-session", "--"});
  ASSERT_FALSE(result.timedOut) << result.err;
  if (result.exitCode == 20) GTEST_SKIP() << "no Secret Service could be started for the test: " << result.err;
  EXPECT_EQ(result.exitCode, 0) << result.err;
}

}  // namespace
}  // namespace quorlin::platform
