/*
 * Installs an app from a signed disk image. It fetches the detached signature, then streams the
 * image into a private scratch folder while hashing it. It checks the length and the Ed25519
 * signature over the SHA-256 digest, mounts the image, picks the matching bundle and swaps it into
 * place under a per-destination lock. Progress goes out as downloading, mounting, copying,
 * finishing and done phases. The scratch folder's destructor removes it on every exit, and
 * failures surface as AppInstallerError or platform errors.
 */
#include "QuorlinAgent/apps/AppInstaller.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "QuorlinAgent/apps/AppsTexts.h"
#include "QuorlinAgent/apps/BundleSwap.h"
#include "QuorlinAgent/apps/ImageVolume.h"
#include "QuorlinAgent/apps/InstalledApps.h"
#include "QuorlinAgent/platform/Base64.h"
#include "QuorlinAgent/platform/FileDescriptor.h"
#include "QuorlinAgent/platform/Paths.h"
#include "QuorlinAgent/platform/Text.h"

namespace quorlin::apps {
namespace {

namespace fs = std::filesystem;

// The buffer size: the image is written to disk and hashed in pieces of exactly this many bytes,
// except the last.
constexpr std::size_t kChunk = 65536;
// An image may be large; its download is bounded by these, not by the client's defaults.
constexpr std::size_t kMaxImageBytes = std::size_t{8} * 1024 * 1024 * 1024;
// An image download may take long on a slow link; one that stalls this long is given up.
constexpr std::chrono::seconds kDownloadIdleTimeout{60};
constexpr std::size_t kMaxSignatureBytes = 4096;

// One lock per destination, for the whole process: two writers of one bundle take turns.
std::mutex& destinationLock(const fs::path& destination) {
  // Keys are absolute, lexically normalized paths, so two spellings of one destination share a
  // mutex. Entries are never erased, so the returned reference stays valid for the life of the
  // process.
  static std::mutex mapMutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard guard(mapMutex);
  auto& lock = locks[fs::absolute(destination).lexically_normal().string()];
  if (!lock) lock = std::make_unique<std::mutex>();
  return *lock;
}

// Removes the scratch folder on every way out.
struct ScratchFolder {
  fs::path path;
  // Errors are ignored here. A leftover folder is cleared by the next install with the same
  // scratch name, which removes its path first.
  ~ScratchFolder() {
    std::error_code error;
    fs::remove_all(path, error);
  }
};

// Refuses empty, ".", ".." and any name with a slash or NUL, so joining the name to a folder stays
// one level inside it.
bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

void writeAll(int fd, const char* data, std::size_t size) {
  // Loops because write may accept fewer bytes than asked. An interrupted call is retried; any
  // other failure throws with errno.
  while (size > 0) {
    auto written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw platform::systemError("write the image", errno);
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// The bytes written and their SHA-256 digest, plus the Content-Length when the server sent a
// readable one.
struct Downloaded {
  std::int64_t bytes = 0;
  std::optional<std::int64_t> expected;
  unsigned char sha256[32] = {};
};

// Streams the image to `file`: at most one 65,536-byte buffer in memory, a fraction after each
// full buffer written when the length is known, 1 at the end.
Downloaded download(const platform::SendFunction& send, const std::string& url, const fs::path& file,
                    const std::function<void(double)>& fraction) {
  platform::FileDescriptor fd;
  std::string buffer;
  buffer.reserve(kChunk);
  Downloaded result;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
    throw platform::Error(AppInstallerError::kDomain, 0, "the image digest could not be set up");
  // Set when the first piece carries a non-2xx status. Returning false then stops the body, and if
  // send throws, its error is replaced by a bad-response error with this status.
  std::optional<int> refusedStatus;
  // The file is created only once a 2xx head arrives, so a refused download leaves no image file
  // behind.
  bool started = false;

  auto open = [&] {
    fd = platform::FileDescriptor(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) throw platform::systemError("create the image file", errno);
  };
  auto flush = [&] {
    writeAll(fd.get(), buffer.data(), buffer.size());
    EVP_DigestUpdate(digest.get(), buffer.data(), buffer.size());
    result.bytes += static_cast<std::int64_t>(buffer.size());
    buffer.clear();
  };

  platform::HttpRequest request;
  request.url = url;
  request.timeout = kDownloadIdleTimeout;
  request.timeoutIsIdle = true;
  request.maxResponseBytes = kMaxImageBytes;
  request.onBodyPiece = [&](const platform::HttpResponse& head, std::string_view piece) {
    if (!started) {
      started = true;
      if (head.status < 200 || head.status > 299) {
        refusedStatus = head.status;
        return false;
      }
      if (auto length = head.headers.find("content-length"); length != head.headers.end())
        result.expected = platform::decimalInteger(platform::trimmedASCIIWhitespace(length->second));
      open();
    }
    while (!piece.empty()) {
      // Fills the buffer to exactly kChunk before each flush. Example: with 60,000 bytes buffered,
      // a 10,000-byte piece adds 5,536, flushes 65,536 and keeps 4,464.
      auto take = std::min(piece.size(), kChunk - buffer.size());
      buffer.append(piece.substr(0, take));
      piece.remove_prefix(take);
      if (buffer.size() == kChunk) {
        flush();
        // Progress is reported only after full buffers and only for a positive known length.
        // Example: 131,072 of 262,144 bytes reports 0.5.
        if (result.expected && *result.expected > 0)
          fraction(static_cast<double>(result.bytes) / static_cast<double>(*result.expected));
      }
    }
    return true;
  };
  platform::HttpResponse response;
  try {
    response = send(request);
  } catch (const platform::Error& error) {
    // A refusal by the body callback becomes a bad-response error carrying the refused status.
    // Other send errors pass through unchanged.
    if (refusedStatus) throw AppInstallerError::badResponse(*refusedStatus);
    throw;
  }
  if (response.status < 200 || response.status > 299) throw AppInstallerError::badResponse(response.status);
  // When no piece reached the callback, the length and the file come from the final response
  // instead, so an empty image still yields a zero-byte file.
  if (!started) {
    if (auto length = response.headers.find("content-length"); length != response.headers.end())
      result.expected = platform::decimalInteger(platform::trimmedASCIIWhitespace(length->second));
    open();
  }
  // Writes and hashes the last partial buffer, the same steps as flush.
  if (!buffer.empty()) {
    writeAll(fd.get(), buffer.data(), buffer.size());
    EVP_DigestUpdate(digest.get(), buffer.data(), buffer.size());
    result.bytes += static_cast<std::int64_t>(buffer.size());
  }
  fraction(1);
  EVP_DigestFinal_ex(digest.get(), result.sha256, nullptr);
  // No fsync: the image lives only as long as this install, and a crash starts it again.
  return result;
}

bool verifySignature(const std::string& publicKeyBase64, const std::string& signature, const unsigned char* digest) {
  auto key = platform::base64Decode(publicKeyBase64);
  // An Ed25519 public key is 32 raw bytes. Any other decoded length, or text that is not Base64,
  // fails verification rather than throwing.
  if (!key || key->size() != 32) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                                  key->size()),
      &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Passes the 32-byte SHA-256 digest as the whole message, since Ed25519 verification here takes
  // its message in one call.
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          digest, 32) == 1;
}

// The raw signature of "<image URL>.sig". It is fetched before the image: an image without a
// readable signature could never be installed, and is refused before any of its bytes (up to
// gigabytes) are downloaded.
std::string fetchSignature(const platform::SendFunction& send, const std::string& imageURL) {
  platform::HttpRequest signatureRequest;
  signatureRequest.url = imageURL + ".sig";
  // Caps the reply at 4,096 bytes; the Base64 text of a 64-byte signature needs only 88.
  signatureRequest.maxResponseBytes = kMaxSignatureBytes;
  platform::HttpResponse response;
  try {
    response = send(signatureRequest);
  } catch (const std::exception& error) {
    throw AppInstallerError::notVerified(std::string("no signature (") + error.what() + ")");
  }
  if (response.status < 200 || response.status > 299)
    throw AppInstallerError::notVerified("no signature (HTTP " + std::to_string(response.status) + ")");
  auto signature = platform::base64Decode(platform::trimmedASCIIWhitespace(response.body));
  // An Ed25519 signature is exactly 64 bytes.
  if (!signature || signature->size() != 64) throw AppInstallerError::notVerified("the signature is malformed");
  return *signature;
}

// The image must be as long as declared and signed by the update key. The signature covers the
// image's SHA-256 digest: Ed25519 here signs a whole message at once, and hashing while the image
// streams to disk keeps memory flat whatever the image's size.
void verify(const AppInstaller::Request& request, const Downloaded& image, const std::string& signature,
            const std::string& publicKey) {
  // Checks the Content-Length and the request's declared length, each only when present. Example:
  // declared 1,000 but 998 received throws "expected 1000 bytes, received 998".
  for (auto declared : {image.expected, request.declaredLength}) {
    if (declared && *declared != image.bytes)
      throw AppInstallerError::notVerified("expected " + std::to_string(*declared) + " bytes, received " +
                                           std::to_string(image.bytes));
  }
  if (!verifySignature(publicKey, signature, image.sha256))
    throw AppInstallerError::notVerified("the signature does not match");
}

// The bundle to install: the one named `appName` first, then the others in name order; only one
// with the expected identifier, a decimal build (newer than `newerThan` when given), a short
// version and its executable.
fs::path findApp(const AppInstaller::Request& request, const fs::path& volume) {
  std::vector<fs::path> candidates;
  std::error_code error;
  // Uses symlink_status so that a symbolic link named like the app does not count as a folder;
  // candidates must be real directories.
  if (fs::is_directory(fs::symlink_status(volume / request.appName, error)))
    candidates.push_back(volume / request.appName);
  std::vector<fs::path> others;
  for (fs::directory_iterator it(volume, error), end; !error && it != end; it.increment(error)) {
    auto path = it->path();
    if (path.extension() == ".app" && path.filename() != request.appName &&
        fs::is_directory(fs::symlink_status(path, error)))
      others.push_back(path);
  }
  // Sorting by path makes the choice among several bundles the same on every run.
  std::sort(others.begin(), others.end());
  candidates.insert(candidates.end(), others.begin(), others.end());
  for (const auto& candidate : candidates) {
    auto info = readBundleInfo(candidate);
    if (!info || info->identifier != bundleIdentifier(request.app) || !info->build || !info->shortVersion ||
        !info->executable)
      continue;
    // A build equal to newerThan is skipped too; only strictly newer builds qualify.
    if (request.newerThan && *info->build <= *request.newerThan) continue;
    auto executable = candidate / "Contents" / "MacOS" / *info->executable;
    // The executable name must be plain and the file a regular file rather than a link, or the
    // bundle is passed over.
    if (!isPlainName(*info->executable) || !fs::is_regular_file(fs::symlink_status(executable, error))) continue;
    return candidate;
  }
  throw AppInstallerError::appNotFound();
}

}  // namespace

AppInstallerError::AppInstallerError(Kind kind, std::string message)
    : platform::Error(kDomain, static_cast<long long>(kind), std::move(message)) {}

AppInstallerError AppInstallerError::badResponse(int status) {
  return {Kind::badResponse, std::string(texts::kDownloadFailed) + std::to_string(status) + ")."};
}
AppInstallerError AppInstallerError::mountFailed(const std::string& payload) {
  return {Kind::mountFailed, std::string(texts::kMountFailed) + payload};
}
AppInstallerError AppInstallerError::copyFailed(const std::string& payload) {
  return {Kind::copyFailed, std::string(texts::kCopyFailed) + payload};
}
AppInstallerError AppInstallerError::appNotFound() {
  return {Kind::appNotFoundInDMG, std::string(texts::kAppNotFound)};
}
AppInstallerError AppInstallerError::notVerified(const std::string& reason) {
  return {Kind::notVerified, std::string(texts::kNotVerified) + reason};
}

fs::path applicationsFolder(const fs::path& preferred) {
  std::error_code error;
  // Uses the configured folder only when it exists and this user can write into and enter it.
  // Otherwise it falls back to the Applications folder in the home folder.
  if (fs::is_directory(preferred, error) && ::access(preferred.c_str(), W_OK | X_OK) == 0) return preferred;
  return platform::Paths::home() / "Applications";
}

std::optional<fs::path> privateTemporaryFolder() {
  const char* tmpdir = std::getenv("TMPDIR");
  // TMPDIR counts only when it is set to an absolute path. The user id in the folder name keeps
  // different users' installs apart.
  fs::path base = (tmpdir && *tmpdir && tmpdir[0] == '/') ? fs::path(tmpdir) : fs::path("/tmp");
  auto folder = base / ("quorlin-" + std::to_string(::getuid()));
  // Gives nothing when the folder cannot be made private, and install then refuses to run.
  if (!platform::Paths::ensurePrivateFolder(folder)) return std::nullopt;
  return folder;
}

namespace {

AppInstaller::Dependencies configuredDependencies(const UpdateConfiguration& configuration) {
  AppInstaller::Dependencies dependencies;
  // Each lambda captures its own copy of the configuration value, so the dependencies outlive the
  // configuration object.
  dependencies.publicKey = [key = configuration.updatePublicKey] { return key; };
  dependencies.applications = [preferred = fs::path(configuration.applicationsDir)] {
    return applicationsFolder(preferred);
  };
  return dependencies;
}

}  // namespace

AppInstaller::AppInstaller(const UpdateConfiguration& configuration)
    : AppInstaller(configuration.lumtaraBase, configuredDependencies(configuration)) {}

AppInstaller::AppInstaller(std::string downloadsBase, Dependencies dependencies)
    : downloadsBase_(std::move(downloadsBase)), dependencies_(std::move(dependencies)) {}

fs::path AppInstaller::install(const Request& request, const Progress& progress) {
  auto report = [&](const InstallPhase& phase) {
    if (progress) progress(phase);
  };
  // Both names are joined to folders below, so a slash or ".." could otherwise reach outside them.
  if (!isPlainName(request.scratchName) || !isPlainName(request.appName))
    throw platform::Error(AppInstallerError::kDomain, 0, "the install names are not plain file names");
  auto temporary = privateTemporaryFolder();
  if (!temporary) throw platform::Error(AppInstallerError::kDomain, 0, "the private temporary folder is unusable");
  ScratchFolder scratch{*temporary / ("quorlin-install-" + request.scratchName)};
  {
    std::error_code error;
    // Clears any leftovers of an earlier install with the same scratch name before creating the
    // folder anew.
    fs::remove_all(scratch.path, error);
    if (!fs::create_directories(scratch.path, error) || error)
      throw platform::systemError("create " + scratch.path.string(), error ? error.value() : EEXIST);
    fs::permissions(scratch.path, fs::perms::owner_all, error);
  }

  report(InstallPhase::downloading(0));
  auto signature = fetchSignature(dependencies_.send, request.url);
  auto image = scratch.path / "download.dmg";
  auto downloaded = download(dependencies_.send, request.url, image,
                             [&](double fraction) { report(InstallPhase::downloading(fraction)); });
  // Nothing is mounted until the image's length and signature have passed.
  verify(request, downloaded, signature, dependencies_.publicKey());

  report(InstallPhase::mounting());
  auto volume = scratch.path / "volume";
  attachImage(image, volume);

  report(InstallPhase::copying());
  auto found = findApp(request, volume);
  // An explicit destination wins; otherwise the app name goes under the chosen applications
  // folder.
  auto destination = request.destination ? *request.destination : dependencies_.applications() / request.appName;
  fs::path installed;
  {
    // The lock is held only for the swap, so installs to different destinations still download and
    // mount at the same time.
    std::lock_guard turn(destinationLock(destination));
    installed = stageAndReplace(found, destination, dependencies_.exchange);
  }

  report(InstallPhase::finishing());
  // The agent itself is never registered. A failed registration is only logged and does not fail
  // the install.
  if (request.app != UpdatableApp::agent && dependencies_.registerBundle) {
    auto info = readBundleInfo(installed);
    bool registered =
        info && info->executable &&
        dependencies_.registerBundle(request.app, installed, installed / "Contents" / "MacOS" / *info->executable);
    if (!registered && dependencies_.log)
      dependencies_.log("[AppInstaller] could not register " + installed.string() + " for its links");
  }
  report(InstallPhase::done(installed.string()));
  // The volume is detached after the done report. When any earlier step throws, this line is not
  // reached.
  detachImage(volume);
  return installed;
}

}  // namespace quorlin::apps
