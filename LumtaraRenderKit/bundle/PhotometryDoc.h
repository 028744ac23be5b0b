#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::renderkit {

// The metering method of the exposure; JSON texts "incident-flat", "incident-dome", "reflected".
enum class MeterMode { incidentFlat, incidentDome, reflected };
// What a sun entry stands for; JSON texts "sun", "moon".
enum class SunMode { sun, moon };

// The JSON text of a case, and the case of a text (exact, letter case included; none for others).
std::string_view meterModeText(MeterMode mode);
std::optional<MeterMode> meterModeFromText(std::string_view text);
std::string_view sunModeText(SunMode mode);
std::optional<SunMode> sunModeFromText(std::string_view text);

struct PhotometrySun {
  std::string id;
  double azDeg = 0;
  double elDeg = 0;
  double lux = 0;
  double discRadiusM = 0;
  double distanceM = 0;
  double falloff = 0;
  std::optional<std::string> colorOverrideHex;
  std::optional<double> cctK;
  std::optional<std::string> discColorHex;
  bool castShadow = false;
  SunMode mode = SunMode::sun;
  bool lockSunColor = false;
  bool operator==(const PhotometrySun&) const = default;
};

struct PhotometryLight {
  std::string id;
  std::string name;
  std::string fixtureId;
  double outputLumens = 0;
  double luxAt10ft = 0;
  double beamAngleDeg = 0;
  double dimmer = 0;
  std::string colorHex;
  std::optional<double> cctK;
  std::optional<double> penumbra;
  std::optional<std::string> cookieId;
  double heightM = 0;
  double aimAngleRad = 0;
  bool lightOn = false;
  bool operator==(const PhotometryLight&) const = default;
};

struct PhotometryAmbient {
  double lux = 0;
  std::optional<std::string> colorOverrideHex;
  std::optional<double> cctK;
  bool operator==(const PhotometryAmbient&) const = default;
};

struct PhotometryExposure {
  double iso = 0;
  double tStop = 0;
  double shutterAngleDeg = 0;
  double fps = 0;
  MeterMode meterMode = MeterMode::incidentFlat;
  bool operator==(const PhotometryExposure&) const = default;
};

struct PhotometryConstants {
  double luxToIntensity = 0;
  double renderLuxToIntensity = 0;
  double povMidGreyGain = 0;
  double sunSoftnessDistanceRefM = 0;
  double sunShadowRadiusMin = 0;
  double sunShadowRadiusMax = 0;
  double sunSoftnessGain = 0;
  double sunFalloffDefault = 0;
  double sunFalloffMin = 0;
  double sunFalloffMax = 0;
  double outputReferenceDistanceM = 0;
  double incidentConstantFlat = 0;
  double incidentConstantDome = 0;
  bool operator==(const PhotometryConstants&) const = default;

  // The constants of version 1 of the document. Nothing in the kit compares a document with them.
  static const PhotometryConstants expectedV1;
};

// The document "photometry.json": carried by the bundle, read by nothing in the kit.
struct PhotometryDoc {
  std::vector<PhotometrySun> suns;
  std::vector<PhotometryLight> lights;
  PhotometryAmbient ambient;
  PhotometryExposure exposure;
  PhotometryConstants constants;
  bool operator==(const PhotometryDoc&) const = default;

  // Throws DecodingError naming "photometry.json" and the key path.
  static PhotometryDoc fromJSON(const nlohmann::json& value);
  // Every key but an absent optional.
  nlohmann::json toJSON() const;
};

}  // namespace quorlin::renderkit
