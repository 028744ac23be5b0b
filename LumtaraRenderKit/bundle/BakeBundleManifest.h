#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace quorlin::renderkit {

// The one bundle format version the kit understands.
inline constexpr std::int64_t bakeBundleVersion = 1;

// The fixed entry names of a bake bundle.
struct BakeBundleFiles {
  static constexpr const char* manifest = "manifest.json";
  static constexpr const char* meshesTable = "meshes.json";
  static constexpr const char* animation = "animation.json";
  static constexpr const char* photometry = "photometry.json";
  static constexpr const char* meshesBin = "meshes.bin";
  static constexpr const char* texturesDir = "textures";
};

// The slate identifiers of the shot.
struct BakeBundleSlates {
  std::string project;
  std::string scene;
  std::string setup;
  std::string shot;

  bool operator==(const BakeBundleSlates&) const = default;
};

// Which burn-ins are wanted, and their texts.
struct BurnInConfig {
  bool title = false;
  std::optional<std::string> titleText;
  bool slate = false;
  bool settings = false;
  bool legal = false;
  std::optional<std::string> legalText;
  bool watermark = false;
  std::optional<std::string> watermarkLogo;

  bool operator==(const BurnInConfig&) const = default;
};

// The document "manifest.json": what the shot is and how it is to be rendered. The decoder
// validates it first (BakeBundleDecoder::parseManifest); fromJSON is the typed decoding alone.
struct BakeBundleManifest {
  std::int64_t version = 0;
  BakeBundleSlates slates;
  double fps = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t frameCount = 0;
  bool isStatic = false;
  BurnInConfig burnIn;
  bool rayTracing = false;
  std::string outputFolderPath;
  std::string createdAtIso;

  bool operator==(const BakeBundleManifest&) const = default;

  // Throws DecodingError naming "manifest.json" and the key path.
  static BakeBundleManifest fromJSON(const nlohmann::json& value);
  // Every field under its key; an absent optional text is left out.
  nlohmann::json toJSON() const;
};

}  // namespace quorlin::renderkit
