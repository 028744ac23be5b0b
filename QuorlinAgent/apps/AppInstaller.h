#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "QuorlinAgent/apps/AppLinks.h"
#include "QuorlinAgent/apps/BundleSwap.h"
#include "QuorlinAgent/apps/InstallPhase.h"
#include "QuorlinAgent/apps/UpdatableApp.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/HttpClient.h"
#include "QuorlinAgent/platform/Log.h"

namespace quorlin::apps {

// The installer's own failures; the message is the text users see.
class AppInstallerError : public platform::Error {
 public:
  enum class Kind { badResponse = 1, mountFailed, copyFailed, appNotFoundInDMG, notVerified };
  static constexpr const char* kDomain = "AppInstaller";

  // "Download failed (HTTP <status>)." (-1 when the answer was no HTTP response).
  static AppInstallerError badResponse(int status);
  // "Couldn’t open the disk image: <payload>".
  static AppInstallerError mountFailed(const std::string& payload);
  // "Couldn’t move the app into Applications: <payload>".
  static AppInstallerError copyFailed(const std::string& payload);
  // "The downloaded image didn’t contain the app."
  static AppInstallerError appNotFound();
  // "The downloaded image couldn’t be verified: <reason>".
  static AppInstallerError notVerified(const std::string& reason);

  Kind kind() const { return static_cast<Kind>(code()); }

 private:
  AppInstallerError(Kind kind, std::string message);
};

// Where applications go: `preferred` (the configured QUORLIN_APPLICATIONS_DIR,
// /opt/quorlin/Applications by default) when it exists and this user may write it, else
// ~/Applications, created on demand.
std::filesystem::path applicationsFolder(const std::filesystem::path& preferred);
// The private per-user temporary folder: $TMPDIR (else /tmp) + "quorlin-<uid>/", 0700, owner
// checked. Nothing when it is unusable.
std::optional<std::filesystem::path> privateTemporaryFolder();

// Puts an application bundle in place from an image the maker publishes, and nothing it has not
// verified. One install: fetch "<image URL>.sig" (no image is requested without a readable one),
// download the image into a scratch folder (its length checked against the declared one), verify
// it against the signature with the update key, unpack the image into
// the scratch folder's "volume/" (refusing any entry that would land outside it), take the
// bundle with the expected identifier and a valid build, copy it next to its destination and
// exchange it with the old copy atomically, register it, and remove the scratch folder.
//
// Threading: install() blocks; callers run it on a task of their own. Any number of installers
// and installs may run at once; installs into one destination take turns (process-wide).
class AppInstaller {
 public:
  struct Request {
    UpdatableApp app;
    std::string url;          // the image
    std::string appName;      // the bundle's expected name, and its name at the default place
    std::string scratchName;  // "quorlin-install-<scratchName>"
    std::optional<std::filesystem::path>
        destination;  // the bundle to write or replace; default: applicationsFolder()/appName
    std::optional<std::int64_t> declaredLength;  // e.g. the feed enclosure's length
    std::optional<std::int64_t> newerThan;       // the bundle's build must exceed this (self-updates)
  };
  using Progress = std::function<void(const InstallPhase&)>;

  struct Dependencies {
    platform::SendFunction send = platform::makeCurlSend();
    // Base64 of the raw Ed25519 key, read at each install.
    std::function<std::string()> publicKey;
    // Where applications go, asked at each install.
    std::function<std::filesystem::path()> applications;
    // Registers a product's bundle as the handler of its scheme (the "finishing" step); false is
    // logged and not fatal.
    std::function<bool(UpdatableApp, const std::filesystem::path& bundle, const std::filesystem::path& executable)>
        registerBundle = &AppLinks::registerBundle;
    platform::LogFunction log = platform::shellLogFunction();
    // Swaps the staged bundle with the old one in one step: 0 or an errno (exchangePaths).
    ExchangeFunction exchange = exchangePaths;
  };

  // `downloadsBase`: the previsualisation API base; the installer itself never reads it.
  // Downloads from the configured previsualisation API base, verifies with the configured key
  // and installs into applicationsFolder() of the configured folder.
  explicit AppInstaller(const UpdateConfiguration& configuration);
  AppInstaller(std::string downloadsBase, Dependencies dependencies);

  const std::string& downloadsBase() const { return downloadsBase_; }

  // Returns the installed bundle's path. Reports downloading(0), downloading(f) per 65,536 bytes
  // written when the length is known, downloading(1), mounting, copying, finishing, done, and
  // stops reporting at a failing step. Throws AppInstallerError, or the system's error of a
  // failed folder creation, request or file write. Nothing is left of the scratch folder, and a
  // failure never touches the old bundle.
  std::filesystem::path install(const Request& request, const Progress& progress);

 private:
  std::string downloadsBase_;
  Dependencies dependencies_;
};

}  // namespace quorlin::apps
