#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::apps {

// The three applications that have feeds. Every per-application list follows allCases' order.
enum class UpdatableApp { agent, lumtara, gravellion };

inline constexpr std::array<UpdatableApp, 3> kAllUpdatableApps{UpdatableApp::agent, UpdatableApp::lumtara,
                                                               UpdatableApp::gravellion};

// "agent", "lumtara", "gravellion".
std::string_view rawValue(UpdatableApp app);
// Exactly the three raw values; nothing for any other text.
std::optional<UpdatableApp> updatableAppFromRawValue(std::string_view raw);
// "Quorlin", "Lumtara", "Gravellion": the name every view, notice and section title shows.
std::string_view displayName(UpdatableApp app);
// "agent.xml", "lumtara.xml", "gravellion.xml".
std::string_view appcastFile(UpdatableApp app);
// "QuorlinAgent", "Lumtara", "Gravellion": the stem of an older release's image name.
std::string_view downloadFileStem(UpdatableApp app);
// "QuorlinAgent.app", "Lumtara-devid.app", "Gravellion-devid.app".
std::string_view defaultBundleFileName(UpdatableApp app);
// "com.quorlin.agent", "com.quorlin.lumtara", "com.quorlin.gravellion".
std::string_view bundleIdentifier(UpdatableApp app);
// Position in kAllUpdatableApps.
int position(UpdatableApp app);

// The deployment values of the update checks, installs and reverts, read once at start
// (platform::Config::Values) and handed down by the composition root.
struct UpdateConfiguration {
  std::string gravellionBase;   // the feeds and older releases (QUORLIN_GRAVELLION_BASE)
  std::string lumtaraBase;      // where installs download from (QUORLIN_LUMTARA_BASE)
  std::string applicationsDir;  // QUORLIN_APPLICATIONS_DIR
  std::string updatePublicKey;  // QUORLIN_UPDATE_PUBLIC_KEY, base64 of the raw Ed25519 key
};

// The feed: the checklist web-site base + "/appcast/" + the appcast file. Always an address.
std::string appcastURL(const std::string& gravellionBase, UpdatableApp app);

// An older release's image: <base>/downloads/<stem>-<version, path-encoded>.dmg, on the
// checklist web-site base. Nothing when the version would leave /downloads/ on the server: a "."
// or ".." path segment, raw or percent-encoded, or an empty version.
std::optional<std::string> revertDownloadURL(const std::string& gravellionBase, UpdatableApp app,
                                             std::string_view version);

// The parts of a version text: trimmed of blanks and tabs, split at ".", empty pieces dropped,
// each piece's leading run of Unicode numbers read as a decimal integer (0 when empty or not
// readable).
std::vector<std::int64_t> versionComponents(std::string_view text);
// -1 when a is older than b, 0 when equal, 1 when a is newer; missing parts count as 0.
int compareVersions(std::string_view a, std::string_view b);

}  // namespace quorlin::apps
