#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorlin::apps::testing {

// Writes a bundle folder: Contents/Info.plist with the given string keys (or the raw text) and,
// when named, an executable script Contents/MacOS/<executable>.
void writeBundle(const std::filesystem::path& bundle, const std::vector<std::pair<std::string, std::string>>& keys,
                 const std::optional<std::string>& executable = std::nullopt);
void writeInfoPlistText(const std::filesystem::path& bundle, const std::string& text);
// The keys of a well-formed bundle of `identifier` with build and version.
std::vector<std::pair<std::string, std::string>> bundleKeys(const std::string& identifier, const std::string& build,
                                                            const std::string& version,
                                                            const std::string& executable = "App");
void writeFile(const std::filesystem::path& path, const std::string& text);
std::string readFile(const std::filesystem::path& path);

}  // namespace quorlin::apps::testing
