/*
 * Implements the defaults store as one JSON object in one file, read through a per-instance cache
 * and rewritten under a cross-process lock. Lookups go through snapshot(), which calls readFile()
 * when the cached document may be stale: with a file watcher, when the watcher's stamp moved;
 * without one, when the file's inode, size or time differs, or the file is under two seconds old.
 * Writes go through change(), which takes an flock, rereads the file, applies the caller's edit,
 * replaces the file atomically and seeds the cache with what it wrote. mutex_ serializes
 * snapshot() and change() within the process.
 */
#include "QuorlinAgent/platform/Defaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "QuorlinAgent/platform/AtomicFile.h"
#include "QuorlinAgent/platform/Base64.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/FileDescriptor.h"
#include "QuorlinAgent/platform/Paths.h"

namespace quorlin::platform {
namespace {

constexpr const char* kDataKey = "$data";
// Files larger than 64 MiB are not read and count as an empty object.
constexpr std::size_t kMaxFileBytes = 64 * 1024 * 1024;

// The system error's message text is kept, filed under the Defaults domain with errno as its code,
// so every write failure reaches callers in one domain.
Error defaultsError(const std::string& what, int errnoValue) {
  auto system = systemError(what, errnoValue);
  return Error(kDefaultsErrorDomain, errnoValue, system.message());
}

// The create, write, sync and close steps name the temporary file. The rename step leaves the
// switch and names the target file, since that file is the one that could not be replaced.
Error replaceError(const FileReplaceFailure& failure, const std::filesystem::path& file) {
  using Step = FileReplaceFailure::Step;
  const auto& temp = failure.tempPath.string();
  switch (failure.step) {
    case Step::create:
      return defaultsError("cannot create " + temp, failure.errnoValue);
    case Step::write:
      return defaultsError("cannot write " + temp, failure.errnoValue);
    case Step::sync:
      return defaultsError("cannot sync " + temp, failure.errnoValue);
    case Step::close:
      return defaultsError("cannot close " + temp, failure.errnoValue);
    case Step::rename:
      break;
  }
  return defaultsError("cannot replace " + file.string(), failure.errnoValue);
}

}  // namespace

std::filesystem::path Defaults::standardFile() { return Paths::configHome() / "quorlin" / "QuorlinAgent.json"; }

std::shared_ptr<Defaults> Defaults::suite(const std::string& name, std::shared_ptr<FileChanges> changes) {
  auto container = Paths::appGroupContainer(name);
  if (!container) throw Error(kDefaultsErrorDomain, 1, "the defaults suite " + name + " is unavailable");
  return std::make_shared<Defaults>(*container / (name + ".json"), std::move(changes));
}

Defaults::Defaults(std::filesystem::path file, std::shared_ptr<FileChanges> changes)
    : file_(std::move(file)), changes_(std::move(changes)) {}

// stamp is reset first, so a file that cannot be opened or is not a regular file leaves the
// default stamp {0, -1, 0}, the same stamp snapshot() uses for a missing file.
Json Defaults::readFile(Stamp& stamp) const {
  stamp = Stamp{};
  // With O_NOFOLLOW, a symbolic link at the file's own name fails to open and reads as empty.
  FileDescriptor fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return Json::object();
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return Json::object();
  // The stamp comes from fstat on the open descriptor, so it describes the very file whose bytes
  // are read. For example, 5 s and 300 ns give 5000000300. It is set before the size check, so an
  // oversized file is not reread until it changes.
  stamp = {info.st_ino, info.st_size,
           static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec};
  if (static_cast<std::size_t>(info.st_size) > kMaxFileBytes) return Json::object();
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t filled = 0;
  // The loop retries on EINTR and stops at end of file or on an error; resize keeps only the bytes
  // actually read.
  while (filled < text.size()) {
    ssize_t got = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  text.resize(filled);
  // A damaged file reads as empty; the next write replaces it.
  return readJsonObject(text).value_or(Json::object());
}

std::shared_ptr<const Json> Defaults::snapshot() const {
  std::lock_guard lock(mutex_);
  // Where the folder is watched, the watcher's stamp says whether the file may have changed;
  // it is taken before the read, so a write during the read is read again next time.
  if (auto watched = changes_ ? changes_->stamp(file_.native()) : std::nullopt) {
    // Only the watcher's stamp decides here; cacheStamp_ is left as it was.
    if (cacheWatchStamp_ != watched) {
      Stamp ignored;
      cache_ = std::make_shared<const Json>(readFile(ignored));
      cacheWatchStamp_ = watched;
    }
    return cache_;
  }
  // Clearing the watch stamp means that, if the folder is watched again later, the first lookup
  // reads the file rather than trust an old cache.
  cacheWatchStamp_.reset();
  struct stat info {};
  std::optional<Stamp> current;
  // A missing file gets the default stamp, which matches what readFile() records for it, so a file
  // that stays absent is not reread.
  if (::stat(file_.c_str(), &info) == 0)
    current = Stamp{info.st_ino, info.st_size,
                    static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec};
  else current = Stamp{};
  // A file replaced within the file system's timestamp granularity may come back with a reused
  // inode, the same size and the same time; only a file left alone for a while is trusted.
  auto age =
      std::chrono::system_clock::now().time_since_epoch() - std::chrono::nanoseconds(current->modifiedNanoseconds);
  // For example, a file modified 1 s ago is reread on every lookup until it is more than 2 s old;
  // after that, equal stamps reuse the cache. A missing file's time of zero makes it count as
  // settled.
  bool settled = age > std::chrono::seconds(2);
  if (!cacheStamp_ || *cacheStamp_ != *current || !settled) {
    Stamp stamp;
    cache_ = std::make_shared<const Json>(readFile(stamp));
    // The stamp stored is the one readFile() took from what it read, not `current`, so the cache
    // and its stamp describe the same file.
    cacheStamp_ = stamp;
  }
  return cache_;
}

// mutex_ is held through the whole edit. std::mutex is not recursive, so an edit must not call
// back into this instance.
void Defaults::change(const std::function<void(Json&)>& edit) {
  std::lock_guard lock(mutex_);
  auto folder = file_.parent_path();
  if (!Paths::ensurePrivateFolder(folder))
    throw Error(kDefaultsErrorDomain, EACCES, "the defaults folder " + folder.string() + " is unusable");

  auto lockPath = file_;
  lockPath += ".lock";
  // The lock file is created once with mode 0600 and left in place. The flock on it serializes
  // writers across processes; the loop only retries waits that a signal interrupted.
  FileDescriptor lockFD(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lockFD.get() < 0) throw defaultsError("cannot open " + lockPath.string(), errno);
  while (::flock(lockFD.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throw defaultsError("cannot lock " + lockPath.string(), errno);
  }

  // Under the lock the file is read afresh, so a key another process wrote a moment ago stays.
  // The cache keeps the watcher's stamp from before the write: the write itself moves it, and
  // the next lookup reads the file once more rather than trust a stamp taken after it.
  auto watched = changes_ ? changes_->stamp(file_.native()) : std::nullopt;
  Stamp stamp;
  Json document = readFile(stamp);
  // The edit sees the version just read under the lock. If the edit throws, nothing is written and
  // the cache is untouched.
  edit(document);
  std::string text = writeJson(document);

  // A failed replace throws before the cache changes, so lookups keep the previous document.
  if (auto failure = writeFileAtomically(file_, text, 0600)) throw replaceError(*failure, file_);
  // This process sees its own write at once, without reading the file again.
  cache_ = std::make_shared<const Json>(std::move(document));
  cacheWatchStamp_ = watched;
  struct stat info {};
  // In the status-checking mode, the new file is younger than two seconds, so the next lookups
  // read it again until it settles.
  if (::stat(file_.c_str(), &info) == 0)
    cacheStamp_ = Stamp{info.st_ino, info.st_size,
                        static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec};
  else cacheStamp_.reset();
}

// Only the member found is copied out of the shared snapshot.
std::optional<Json> Defaults::value(const std::string& key) const {
  auto document = snapshot();
  auto found = document->find(key);
  if (found == document->end()) return std::nullopt;
  return *found;
}

bool Defaults::boolValue(const std::string& key) const { return boolValue(*snapshot(), key); }

std::optional<std::string> Defaults::stringValue(const std::string& key) const { return stringValue(*snapshot(), key); }

bool Defaults::boolValue(const Json& values, const std::string& key) {
  auto found = values.find(key);
  return found != values.end() && found->is_boolean() && found->get<bool>();
}

std::optional<std::string> Defaults::stringValue(const Json& values, const std::string& key) {
  auto found = values.find(key);
  if (found == values.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Only an object with exactly one member, kDataKey, holding a string counts. For example,
// {"$data":"aGk="} decodes to "hi", while an object that also has a second member yields nothing.
std::optional<std::string> Defaults::dataValue(const std::string& key) const {
  auto found = value(key);
  if (!found || !found->is_object() || found->size() != 1) return std::nullopt;
  auto data = found->find(kDataKey);
  if (data == found->end() || !data->is_string()) return std::nullopt;
  return base64Decode(data->get_ref<const std::string&>());
}

void Defaults::set(const std::string& key, Json value) {
  // Any existing member under the key is replaced.
  change([&](Json& document) { document[key] = std::move(value); });
}

void Defaults::setData(const std::string& key, std::string_view bytes) {
  set(key, Json{{kDataKey, base64Encode(bytes)}});
}

void Defaults::remove(const std::string& key) {
  // Removing an absent key still rewrites the file.
  change([&](Json& document) { document.erase(key); });
}

}  // namespace quorlin::platform
