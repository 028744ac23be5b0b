#include "QuorlinAgent/platform/SecretStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "QuorlinAgent/platform/AtomicFile.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/FileDescriptor.h"
#include "QuorlinAgent/platform/Paths.h"
#include "QuorlinAgent/platform/ReportingSecretStore.h"

namespace quorlin::platform {
namespace {

constexpr std::size_t kMaxSecretBytes = 16 * 1024 * 1024;

Error storeError(const std::string& what, int errnoValue) {
  return Error(kSecretStoreErrorDomain, errnoValue, systemError(what, errnoValue).message());
}

// A service or account becomes one path component; anything that could leave the folder is
// refused rather than mangled, so two names never share a file.
void checkComponent(const std::string& text, const char* role) {
  if (text.empty() || text == "." || text == ".." || text.find('/') != std::string::npos ||
      text.find('\0') != std::string::npos)
    throw Error(kSecretStoreErrorDomain, EINVAL,
                std::string("the secret's ") + role + " \"" + text + "\" is not a plain name");
}

}  // namespace

SecretStore::~SecretStore() = default;

std::optional<std::string> SecretStore::versionMark(const std::string&, const std::string&) { return std::nullopt; }

std::filesystem::path FileSecretStore::defaultRoot() { return Paths::dataHome() / "quorlin" / "secrets"; }

FileSecretStore::FileSecretStore(std::filesystem::path root, std::shared_ptr<FileChanges> changes,
                                 std::shared_ptr<SecretStoreProblems> problems)
    : root_(std::move(root)), changes_(std::move(changes)), problems_(std::move(problems)) {}

bool FileSecretStore::securedFolder(const std::filesystem::path& folder, bool create) {
  auto check = Paths::securePrivateFolder(folder, create);
  if (check.problem) throw Error(kSecretStoreErrorDomain, EACCES, "the secrets folder " + *check.problem);
  if (check.tightenedFrom && problems_) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", *check.tightenedFrom);
    problems_->report("folder " + folder.string(), "the secrets folder " + folder.string() +
                                                       " was open to other users (mode " + mode +
                                                       "); it is closed to them now (0700)");
  }
  return !check.missing;
}

std::optional<std::string> FileSecretStore::read(const std::string& service, const std::string& account) {
  checkComponent(service, "service");
  checkComponent(account, "account");
  // A folder that others may enter is closed on reading as on writing: anyone who can enter it
  // can put their own secret in place of the user's.
  if (!securedFolder(root_, false) || !securedFolder(root_ / service, false)) return std::nullopt;
  auto path = root_ / service / account;
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw storeError("cannot read the secret " + service + "/" + account, errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw storeError("cannot read the secret " + service + "/" + account, errno);
  // Only a file of this user, readable by nobody else, is believed.
  auto refuse = [&](const std::string& why) {
    return Error(kSecretStoreErrorDomain, EPERM,
                 "the secret " + service + "/" + account + " (" + path.string() + ") " + why);
  };
  if (!S_ISREG(info.st_mode)) throw refuse("is not a regular file");
  if (info.st_uid != ::geteuid()) throw refuse("belongs to another user (uid " + std::to_string(info.st_uid) + ")");
  if ((info.st_mode & 077) != 0) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    throw refuse(std::string("is open to other users (mode ") + mode +
                 "), so it is not used; a secret others could read counts as known: store a new one");
  }
  if (static_cast<std::size_t>(info.st_size) > kMaxSecretBytes)
    throw Error(kSecretStoreErrorDomain, EFBIG, "the secret " + service + "/" + account + " is too large");
  std::string bytes;
  char buffer[8192];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw storeError("cannot read the secret " + service + "/" + account, errno);
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
    if (bytes.size() > kMaxSecretBytes)
      throw Error(kSecretStoreErrorDomain, EFBIG, "the secret " + service + "/" + account + " is too large");
  }
  return bytes;
}

void FileSecretStore::write(const std::string& service, const std::string& account, std::string_view bytes) {
  checkComponent(service, "service");
  checkComponent(account, "account");
  auto folder = root_ / service;
  securedFolder(root_, true);
  securedFolder(folder, true);
  auto failure = writeFileAtomically(folder / account, bytes, 0600);
  if (!failure) return;
  bool replacing = failure->step == FileReplaceFailure::Step::rename;
  throw storeError((replacing ? "cannot replace the secret " : "cannot write the secret ") + service + "/" + account,
                   failure->errnoValue);
}

void FileSecretStore::remove(const std::string& service, const std::string& account) {
  checkComponent(service, "service");
  checkComponent(account, "account");
  auto path = root_ / service / account;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
    throw storeError("cannot remove the secret " + service + "/" + account, errno);
}

std::optional<std::string> FileSecretStore::versionMark(const std::string& service, const std::string& account) {
  // Asked several times per MCP request: where the item's folder can be watched, the mark is
  // the watcher's stamp and no path is walked; elsewhere the item's own status.
  std::string path;
  path.reserve(root_.native().size() + service.size() + account.size() + 2);
  path.append(root_.native()).append(1, '/').append(service).append(1, '/').append(account);
  if (auto stamp = changes_ ? changes_->stamp(path) : std::nullopt) {
    char mark[32];
    int length = std::snprintf(mark, sizeof mark, "w%llu", static_cast<unsigned long long>(*stamp));
    return std::string(mark, static_cast<std::size_t>(length));
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    // Nothing there to read: every missing item is the same version. Any other failure marks
    // nothing, so the caller reads the item and meets the failure itself.
    if (errno == ENOENT || errno == ENOTDIR) return std::string("absent");
    return std::nullopt;
  }
  auto nanoseconds = [](const timespec& time) {
    return static_cast<long long>(time.tv_sec) * 1000000000LL + time.tv_nsec;
  };
  char mark[128];
  int length =
      std::snprintf(mark, sizeof mark, "%llu:%llu:%lld:%lld:%lld", static_cast<unsigned long long>(info.st_dev),
                    static_cast<unsigned long long>(info.st_ino), static_cast<long long>(info.st_size),
                    nanoseconds(info.st_mtim), nanoseconds(info.st_ctim));
  return std::string(mark, static_cast<std::size_t>(length));
}

namespace {

// Probed once per process: every store made by makeSecretStore must keep its secrets in the same
// place, whatever a later, slower answer of the bus would say.
bool secretServiceAnswers() {
  static const bool answers = LibsecretSecretStore::isAvailable();
  return answers;
}

}  // namespace

std::shared_ptr<SecretStore> makeSecretStore(std::string_view mode, std::shared_ptr<FileChanges> changes,
                                             std::shared_ptr<SecretStoreProblems> problems) {
  std::shared_ptr<SecretStore> store;
  if (mode != "file" && secretServiceAnswers()) store = std::make_shared<LibsecretSecretStore>();
  else store = std::make_shared<FileSecretStore>(FileSecretStore::defaultRoot(), std::move(changes), problems);
  if (!problems) return store;
  return std::make_shared<ReportingSecretStore>(std::move(store), std::move(problems));
}

}  // namespace quorlin::platform
