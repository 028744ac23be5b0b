/*
 * Writes and reads files and fake app bundles for the app tests. A bundle is a folder holding
 * Contents/Info.plist, built from string keys by xmlPropertyList, and, when asked for, a shell
 * script under Contents/MacOS.
 */
#include "BundleFixture.h"

#include <fstream>
#include <sstream>

#include "QuorlinAgent/apps/PropertyList.h"

namespace quorlin::apps::testing {

void writeFile(const std::filesystem::path& path, const std::string& text) {
  // Parent folders are made first, so one call can write a deep path such as
  // Contents/MacOS/<name>.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void writeInfoPlistText(const std::filesystem::path& bundle, const std::string& text) {
  writeFile(bundle / "Contents" / "Info.plist", text);
}

void writeBundle(const std::filesystem::path& bundle, const std::vector<std::pair<std::string, std::string>>& keys,
                 const std::optional<std::string>& executable) {
  writeInfoPlistText(bundle, xmlPropertyList(keys));
  if (executable) {
    auto path = bundle / "Contents" / "MacOS" / *executable;
    writeFile(path, "#!/bin/sh\nexit 0\n");
    // owner_all lets the owner read, write and run the script, so it can serve as the bundle's
    // executable.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
}

std::vector<std::pair<std::string, std::string>> bundleKeys(const std::string& identifier, const std::string& build,
                                                            const std::string& version, const std::string& executable) {
  return {{"CFBundleIdentifier", identifier},
          {"CFBundleVersion", build},
          {"CFBundleShortVersionString", version},
          {"CFBundleExecutable", executable}};
}

}  // namespace quorlin::apps::testing
