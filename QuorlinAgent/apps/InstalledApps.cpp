/*
 * Reads applications' Info.plist files straight from disk to report builds, versions and
 * distribution, and finds the agent's own bundle by climbing up from its executable.
 * InstalledAppInfo::read and readBundleInfo both go through readInfoPlist, which requires a
 * regular file of at most 1 MiB that holds a dictionary. installedApps asks a BundleLocator for
 * each app's bundle, in kAllUpdatableApps order, and keeps the ones that read fully.
 */
#include "QuorlinAgent/apps/InstalledApps.h"

#include <fstream>
#include <sstream>

#include "QuorlinAgent/apps/AppLinks.h"
#include "QuorlinAgent/apps/PropertyList.h"
#include "QuorlinAgent/platform/Process.h"
#include "QuorlinAgent/platform/Text.h"

namespace quorlin::apps {
namespace {

namespace fs = std::filesystem;

// A larger Info.plist is treated as unreadable rather than loaded whole.
constexpr std::uintmax_t kMaxInfoPlistBytes = 1024 * 1024;

std::optional<PropertyListValue> readInfoPlist(const fs::path& bundle) {
  auto file = bundle / "Contents" / "Info.plist";
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return std::nullopt;
  auto size = fs::file_size(file, error);
  if (error || size > kMaxInfoPlistBytes) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  auto list = parsePropertyList(bytes.str());
  if (!list || list->kind != PropertyListValue::Kind::dictionary) return std::nullopt;
  return list;
}

}  // namespace

std::optional<InstalledAppInfo> InstalledAppInfo::read(UpdatableApp app, const std::optional<fs::path>& bundle) {
  if (!bundle) return std::nullopt;
  auto list = readInfoPlist(*bundle);
  if (!list) return std::nullopt;
  auto buildText = list->stringValue("CFBundleVersion");
  if (!buildText) return std::nullopt;
  // stringValue returns only <string> values, so a build written as <integer> also yields nothing.
  auto build = platform::decimalInteger(*buildText);
  if (!build) return std::nullopt;
  auto shortVersion = list->stringValue("CFBundleShortVersionString");
  if (!shortVersion) return std::nullopt;
  return InstalledAppInfo{app, *build, *shortVersion, detectDistribution(*bundle)};
}

AppDistribution detectDistribution(const fs::path& bundle) {
  std::error_code error;
  // A file-system error reads as no receipt, so that bundle counts as direct.
  return fs::exists(bundle / "Contents" / "_MASReceipt" / "receipt", error) ? AppDistribution::store
                                                                            : AppDistribution::direct;
}

std::optional<BundleInfo> readBundleInfo(const fs::path& bundle) {
  auto list = readInfoPlist(bundle);
  if (!list) return std::nullopt;
  BundleInfo info;
  info.identifier = list->stringValue("CFBundleIdentifier");
  info.executable = list->stringValue("CFBundleExecutable");
  // build stays empty when the text is not a decimal integer; each field is independent, so one
  // missing key leaves the others set.
  if (auto text = list->stringValue("CFBundleVersion")) info.build = platform::decimalInteger(*text);
  info.shortVersion = list->stringValue("CFBundleShortVersionString");
  info.updateFeedURL = list->stringValue("QuorlinUpdateFeedURL");
  info.updateFeedURLPresent = list->find("QuorlinUpdateFeedURL") != nullptr;
  return info;
}

std::optional<fs::path> bundleAbove(const fs::path& executable) {
  if (executable.empty() || !executable.is_absolute()) return std::nullopt;
  // Walks up from the executable's folder, and the first ".app" folder decides. Example: for
  // /opt/A.app/Contents/MacOS/agent it checks MacOS, then Contents, then A.app, and returns A.app
  // only if its identifier is the agent's; it never climbs past a bundle that does not match.
  for (auto folder = executable.parent_path(); !folder.empty() && folder != folder.root_path();
       folder = folder.parent_path()) {
    if (folder.extension() != ".app") continue;
    auto info = readBundleInfo(folder);
    if (info && info->identifier == bundleIdentifier(UpdatableApp::agent)) return folder;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<fs::path> agentBundlePath() { return bundleAbove(platform::executablePath()); }

BundleLocator BundleLocator::system() {
  return {[] { return agentBundlePath(); }, [](UpdatableApp app) { return AppLinks::installedAppURL(app); }};
}

std::vector<InstalledAppInfo> installedApps(const BundleLocator& locator) {
  std::vector<InstalledAppInfo> list;
  for (auto app : kAllUpdatableApps) {
    auto bundle = app == UpdatableApp::agent ? locator.agent() : locator.product(app);
    if (auto info = InstalledAppInfo::read(app, bundle)) list.push_back(std::move(*info));
  }
  return list;
}

}  // namespace quorlin::apps
