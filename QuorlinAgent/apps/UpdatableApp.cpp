#include "QuorlinAgent/apps/UpdatableApp.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>

#include "QuorlinAgent/platform/Text.h"
#include "QuorlinAgent/platform/Url.h"

namespace quorlin::apps {
namespace {

struct AppValues {
  std::string_view raw, display, appcast, stem, bundle, identifier;
};

const AppValues& values(UpdatableApp app) {
  static const AppValues kAgent{"agent",        "Quorlin",          "agent.xml",
                                "QuorlinAgent", "QuorlinAgent.app", "com.quorlin.agent"};
  static const AppValues kLumtara{"lumtara", "Lumtara",           "lumtara.xml",
                                  "Lumtara", "Lumtara-devid.app", "com.quorlin.lumtara"};
  static const AppValues kGravellion{"gravellion", "Gravellion",           "gravellion.xml",
                                     "Gravellion", "Gravellion-devid.app", "com.quorlin.gravellion"};
  switch (app) {
    case UpdatableApp::agent:
      return kAgent;
    case UpdatableApp::lumtara:
      return kLumtara;
    case UpdatableApp::gravellion:
      return kGravellion;
  }
  return kAgent;
}

// The characters a URL path keeps as they are: RFC 3986's unreserved characters (kept by
// percentEncoded itself), the sub-delimiters, ":", "@" and "/".
constexpr std::string_view kPathAlsoKept = "!$&'()*+,;=:@/";

}  // namespace

std::string_view rawValue(UpdatableApp app) { return values(app).raw; }
std::string_view displayName(UpdatableApp app) { return values(app).display; }
std::string_view appcastFile(UpdatableApp app) { return values(app).appcast; }
std::string_view downloadFileStem(UpdatableApp app) { return values(app).stem; }
std::string_view defaultBundleFileName(UpdatableApp app) { return values(app).bundle; }
std::string_view bundleIdentifier(UpdatableApp app) { return values(app).identifier; }
int position(UpdatableApp app) { return static_cast<int>(app); }

std::optional<UpdatableApp> updatableAppFromRawValue(std::string_view raw) {
  for (auto app : kAllUpdatableApps)
    if (rawValue(app) == raw) return app;
  return std::nullopt;
}

std::string appcastURL(const std::string& gravellionBase, UpdatableApp app) {
  return platform::joinedURL(gravellionBase, "/appcast/" + std::string(appcastFile(app)));
}

std::optional<std::string> revertDownloadURL(const std::string& gravellionBase, UpdatableApp app,
                                             std::string_view version) {
  if (version.empty()) return std::nullopt;
  std::string file =
      std::string(downloadFileStem(app)) + "-" + platform::percentEncoded(version, kPathAlsoKept) + ".dmg";
  // A "/" in the version stays a "/", so the version may add path segments; none of them may
  // step out of /downloads/ on the server.
  std::string_view rest = file;
  while (true) {
    auto slash = rest.find('/');
    auto segment = rest.substr(0, slash);
    auto decoded = platform::percentDecoded(segment);
    if (!decoded || *decoded == "." || *decoded == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string url = platform::joinedURL(gravellionBase, "/downloads/" + file);
  if (!platform::absoluteURL(url)) return std::nullopt;
  return url;
}

std::vector<std::int64_t> versionComponents(std::string_view text) {
  std::string trimmed = platform::trimmedBlanks(text);
  std::vector<std::int64_t> parts;
  std::string_view rest = trimmed;
  while (true) {
    auto dot = rest.find('.');
    auto piece = rest.substr(0, dot);
    if (!piece.empty()) {
      // The leading run of characters Unicode counts as numbers (Nd, Nl, No).
      int32_t offset = 0;
      int32_t runEnd = 0;
      bool asciiOnly = true;
      while (offset < static_cast<int32_t>(piece.size())) {
        UChar32 scalar = 0;
        int32_t next = offset;
        U8_NEXT(piece.data(), next, static_cast<int32_t>(piece.size()), scalar);
        if (scalar < 0) break;
        auto category = u_charType(scalar);
        if (category != U_DECIMAL_DIGIT_NUMBER && category != U_LETTER_NUMBER && category != U_OTHER_NUMBER) break;
        if (scalar < '0' || scalar > '9') asciiOnly = false;
        offset = next;
        runEnd = next;
      }
      std::int64_t value = 0;
      if (runEnd > 0 && asciiOnly) {
        auto [end, error] = std::from_chars(piece.data(), piece.data() + runEnd, value);
        if (error != std::errc() || end != piece.data() + runEnd) value = 0;
      }
      parts.push_back(value);
    }
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts;
}

int compareVersions(std::string_view a, std::string_view b) {
  auto left = versionComponents(a);
  auto right = versionComponents(b);
  for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
    std::int64_t x = i < left.size() ? left[i] : 0;
    std::int64_t y = i < right.size() ? right[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace quorlin::apps
