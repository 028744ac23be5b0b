#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/apps/UpdatableApp.h"

namespace quorlin::apps {

// How an installed bundle was distributed: the maker's own image, or a store copy (one that
// holds "Contents/_MASReceipt/receipt"; there are no signing certificates to look at here).
enum class AppDistribution { direct, store };

// One application found on disk. Nothing is cached: every read goes to the disk again, so a
// caller that asks after an installation sees the new build.
struct InstalledAppInfo {
  UpdatableApp app;
  std::int64_t build = 0;
  std::string shortVersion;
  AppDistribution distribution = AppDistribution::direct;
  bool operator==(const InstalledAppInfo&) const = default;

  // Reads "<bundle>/Contents/Info.plist" (an XML property list): CFBundleVersion as a decimal
  // integer text, CFBundleShortVersionString as text. Nothing for no bundle, an unreadable or
  // other-form list, a build that is missing, not text or not a decimal integer, or a missing
  // short version.
  static std::optional<InstalledAppInfo> read(UpdatableApp app, const std::optional<std::filesystem::path>& bundle);
};

AppDistribution detectDistribution(const std::filesystem::path& bundle);

// The property list of a bundle, the first keys the installer and the self-updater look at.
struct BundleInfo {
  std::optional<std::string> identifier;     // CFBundleIdentifier
  std::optional<std::string> executable;     // CFBundleExecutable
  std::optional<std::int64_t> build;         // CFBundleVersion, when a decimal integer text
  std::optional<std::string> shortVersion;   // CFBundleShortVersionString
  std::optional<std::string> updateFeedURL;  // QuorlinUpdateFeedURL, when text
  bool updateFeedURLPresent = false;         // the key exists, whatever its type
};
// Nothing when Info.plist cannot be read or is not an XML property list with a dictionary.
std::optional<BundleInfo> readBundleInfo(const std::filesystem::path& bundle);

// The running agent's own bundle: the nearest "*.app" folder above /proc/self/exe whose
// Contents/Info.plist names "com.quorlin.agent". Nothing when the agent runs outside a bundle
// (from the build tree).
std::optional<std::filesystem::path> agentBundlePath();
// The same, above any executable path.
std::optional<std::filesystem::path> bundleAbove(const std::filesystem::path& executable);

// Where each application's bundle is: the agent's own, and each product's registered handler.
struct BundleLocator {
  std::function<std::optional<std::filesystem::path>()> agent;
  std::function<std::optional<std::filesystem::path>(UpdatableApp)> product;
  // agentBundlePath and AppLinks::installedAppURL.
  static BundleLocator system();
};

// The applications present, in the order agent, Lumtara, Gravellion; absent ones left out.
std::vector<InstalledAppInfo> installedApps(const BundleLocator& locator = BundleLocator::system());

}  // namespace quorlin::apps
