/*
 * Decodes "photometry.json" into a PhotometryDoc and encodes it back, and maps the meter and sun
 * modes to and from their JSON texts. fromJSON reads the suns and lights lists and the ambient,
 * exposure and constants objects through the json_fields readers, each with a Where that names the
 * fault's path. A mode text outside its enum fails as dataCorrupted. toJSON writes every field but
 * leaves an absent optional out rather than writing null. Its mode texts come from the same
 * functions the decoder matches against.
 */
#include "LumtaraRenderKit/bundle/PhotometryDoc.h"

#include "LumtaraRenderKit/BoundedText.h"
#include "LumtaraRenderKit/bundle/BakeBundleManifest.h"
#include "LumtaraRenderKit/bundle/JSONFields.h"

namespace quorlin::renderkit {

using nlohmann::json;
using namespace json_fields;

// Listed in the declaration order of PhotometryConstants' fields, from luxToIntensity to
// incidentConstantDome.
const PhotometryConstants PhotometryConstants::expectedV1 = {
    0.001, 0.001, 0.0003183098861837907, 50, 0.5, 24, 1.5, 1, 0.1, 4, 3.048, 250, 320,
};

// A value outside the three cases leaves the switch and yields an empty view.
std::string_view meterModeText(MeterMode mode) {
  switch (mode) {
    case MeterMode::incidentFlat:
      return "incident-flat";
    case MeterMode::incidentDome:
      return "incident-dome";
    case MeterMode::reflected:
      return "reflected";
  }
  return {};
}

// Tries each case against meterModeText, so the texts are spelled in one place; "Reflected" or "
// reflected" matches none.
std::optional<MeterMode> meterModeFromText(std::string_view text) {
  for (MeterMode mode : {MeterMode::incidentFlat, MeterMode::incidentDome, MeterMode::reflected}) {
    if (meterModeText(mode) == text) return mode;
  }
  return std::nullopt;
}

// Any value other than sun writes "moon".
std::string_view sunModeText(SunMode mode) { return mode == SunMode::sun ? "sun" : "moon"; }

std::optional<SunMode> sunModeFromText(std::string_view text) {
  if (text == "sun") return SunMode::sun;
  if (text == "moon") return SunMode::moon;
  return std::nullopt;
}

namespace {

// The text is read as a required string first, so a number under the key is a typeMismatch. A
// string outside the enum is dataCorrupted, quoted through boundedText, e.g. exposure.meterMode:
// unknown value "spot".
template <typename Mode, typename FromText>
Mode modeField(const json& object, const char* key, const Where& where, FromText fromText) {
  const std::string value = textField(object, key, where);
  const std::optional<Mode> mode = fromText(value);
  if (!mode) where.key(key).fail(DecodingError::Kind::dataCorrupted, "unknown value \"" + boundedText(value) + "\"");
  return *mode;
}

// Keys are read in this order, so the error names the first faulty one; an optional key may be
// missing or null, a required one may be neither.
PhotometrySun sunFromJSON(const json& v, const Where& w) {
  object(v, w);
  PhotometrySun sun;
  sun.id = textField(v, "id", w);
  sun.azDeg = numberField(v, "azDeg", w);
  sun.elDeg = numberField(v, "elDeg", w);
  sun.lux = numberField(v, "lux", w);
  sun.discRadiusM = numberField(v, "discRadiusM", w);
  sun.distanceM = numberField(v, "distanceM", w);
  sun.falloff = numberField(v, "falloff", w);
  sun.colorOverrideHex = optionalTextField(v, "colorOverrideHex", w);
  sun.cctK = optionalNumberField(v, "cctK", w);
  sun.discColorHex = optionalTextField(v, "discColorHex", w);
  sun.castShadow = booleanField(v, "castShadow", w);
  sun.mode = modeField<SunMode>(v, "mode", w, sunModeFromText);
  sun.lockSunColor = booleanField(v, "lockSunColor", w);
  return sun;
}

// As for a sun, a missing cctK and cctK: null both decode to no value, while dimmer: "0.5" fails
// as a type mismatch.
PhotometryLight lightFromJSON(const json& v, const Where& w) {
  object(v, w);
  PhotometryLight light;
  light.id = textField(v, "id", w);
  light.name = textField(v, "name", w);
  light.fixtureId = textField(v, "fixtureId", w);
  light.outputLumens = numberField(v, "outputLumens", w);
  light.luxAt10ft = numberField(v, "luxAt10ft", w);
  light.beamAngleDeg = numberField(v, "beamAngleDeg", w);
  light.dimmer = numberField(v, "dimmer", w);
  light.colorHex = textField(v, "colorHex", w);
  light.cctK = optionalNumberField(v, "cctK", w);
  light.penumbra = optionalNumberField(v, "penumbra", w);
  light.cookieId = optionalTextField(v, "cookieId", w);
  light.heightM = numberField(v, "heightM", w);
  light.aimAngleRad = numberField(v, "aimAngleRad", w);
  light.lightOn = booleanField(v, "lightOn", w);
  return light;
}

// Only lux is required.
PhotometryAmbient ambientFromJSON(const json& v, const Where& w) {
  object(v, w);
  PhotometryAmbient ambient;
  ambient.lux = numberField(v, "lux", w);
  ambient.colorOverrideHex = optionalTextField(v, "colorOverrideHex", w);
  ambient.cctK = optionalNumberField(v, "cctK", w);
  return ambient;
}

// The four numbers take any JSON number, so iso: 800 and iso: 800.0 decode alike; meterMode goes
// through modeField.
PhotometryExposure exposureFromJSON(const json& v, const Where& w) {
  object(v, w);
  PhotometryExposure exposure;
  exposure.iso = numberField(v, "iso", w);
  exposure.tStop = numberField(v, "tStop", w);
  exposure.shutterAngleDeg = numberField(v, "shutterAngleDeg", w);
  exposure.fps = numberField(v, "fps", w);
  exposure.meterMode = modeField<MeterMode>(v, "meterMode", w, meterModeFromText);
  return exposure;
}

// Every constant is required, and the values are taken as found, not compared with expectedV1.
PhotometryConstants constantsFromJSON(const json& v, const Where& w) {
  object(v, w);
  PhotometryConstants c;
  c.luxToIntensity = numberField(v, "luxToIntensity", w);
  c.renderLuxToIntensity = numberField(v, "renderLuxToIntensity", w);
  c.povMidGreyGain = numberField(v, "povMidGreyGain", w);
  c.sunSoftnessDistanceRefM = numberField(v, "sunSoftnessDistanceRefM", w);
  c.sunShadowRadiusMin = numberField(v, "sunShadowRadiusMin", w);
  c.sunShadowRadiusMax = numberField(v, "sunShadowRadiusMax", w);
  c.sunSoftnessGain = numberField(v, "sunSoftnessGain", w);
  c.sunFalloffDefault = numberField(v, "sunFalloffDefault", w);
  c.sunFalloffMin = numberField(v, "sunFalloffMin", w);
  c.sunFalloffMax = numberField(v, "sunFalloffMax", w);
  c.outputReferenceDistanceM = numberField(v, "outputReferenceDistanceM", w);
  c.incidentConstantFlat = numberField(v, "incidentConstantFlat", w);
  c.incidentConstantDome = numberField(v, "incidentConstantDome", w);
  return c;
}

// Writes the key only when a value is present, so an absent optional is left out instead of
// written as null; decoding reads both back as absent.
template <typename T>
void putOptional(json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

}  // namespace

// Parts are read in this order, each list element by element through listField with indexed paths.
// With faults in both suns and exposure the error names suns, e.g. "photometry.json: suns[1].mode:
// unknown value …".
PhotometryDoc PhotometryDoc::fromJSON(const json& value) {
  const Where where(BakeBundleFiles::photometry);
  object(value, where);
  PhotometryDoc doc;
  doc.suns = listField<PhotometrySun>(value, "suns", where, sunFromJSON);
  doc.lights = listField<PhotometryLight>(value, "lights", where, lightFromJSON);
  doc.ambient = ambientFromJSON(required(value, "ambient", where), where.key("ambient"));
  doc.exposure = exposureFromJSON(required(value, "exposure", where), where.key("exposure"));
  doc.constants = constantsFromJSON(required(value, "constants", where), where.key("constants"));
  return doc;
}

// nlohmann::json keeps object keys in alphabetical order, so the written order does not follow the
// order of the initializer lists.
json PhotometryDoc::toJSON() const {
  json sunList = json::array();
  for (const auto& s : suns) {
    json o = {{"id", s.id},
              {"azDeg", s.azDeg},
              {"elDeg", s.elDeg},
              {"lux", s.lux},
              {"discRadiusM", s.discRadiusM},
              {"distanceM", s.distanceM},
              {"falloff", s.falloff},
              {"castShadow", s.castShadow},
              {"mode", sunModeText(s.mode)},
              {"lockSunColor", s.lockSunColor}};
    putOptional(o, "colorOverrideHex", s.colorOverrideHex);
    putOptional(o, "cctK", s.cctK);
    putOptional(o, "discColorHex", s.discColorHex);
    sunList.push_back(std::move(o));
  }
  json lightList = json::array();
  for (const auto& l : lights) {
    json o = {{"id", l.id},
              {"name", l.name},
              {"fixtureId", l.fixtureId},
              {"outputLumens", l.outputLumens},
              {"luxAt10ft", l.luxAt10ft},
              {"beamAngleDeg", l.beamAngleDeg},
              {"dimmer", l.dimmer},
              {"colorHex", l.colorHex},
              {"heightM", l.heightM},
              {"aimAngleRad", l.aimAngleRad},
              {"lightOn", l.lightOn}};
    putOptional(o, "cctK", l.cctK);
    putOptional(o, "penumbra", l.penumbra);
    putOptional(o, "cookieId", l.cookieId);
    lightList.push_back(std::move(o));
  }
  // lux is always written; the two optional parts only when present.
  json ambientJSON = {{"lux", ambient.lux}};
  putOptional(ambientJSON, "colorOverrideHex", ambient.colorOverrideHex);
  putOptional(ambientJSON, "cctK", ambient.cctK);
  // A short alias for the long constants list below, whose keys match those constantsFromJSON
  // reads.
  const PhotometryConstants& c = constants;
  return json{{"suns", sunList},
              {"lights", lightList},
              {"ambient", ambientJSON},
              {"exposure",
               {{"iso", exposure.iso},
                {"tStop", exposure.tStop},
                {"shutterAngleDeg", exposure.shutterAngleDeg},
                {"fps", exposure.fps},
                {"meterMode", meterModeText(exposure.meterMode)}}},
              {"constants",
               {{"luxToIntensity", c.luxToIntensity},
                {"renderLuxToIntensity", c.renderLuxToIntensity},
                {"povMidGreyGain", c.povMidGreyGain},
                {"sunSoftnessDistanceRefM", c.sunSoftnessDistanceRefM},
                {"sunShadowRadiusMin", c.sunShadowRadiusMin},
                {"sunShadowRadiusMax", c.sunShadowRadiusMax},
                {"sunSoftnessGain", c.sunSoftnessGain},
                {"sunFalloffDefault", c.sunFalloffDefault},
                {"sunFalloffMin", c.sunFalloffMin},
                {"sunFalloffMax", c.sunFalloffMax},
                {"outputReferenceDistanceM", c.outputReferenceDistanceM},
                {"incidentConstantFlat", c.incidentConstantFlat},
                {"incidentConstantDome", c.incidentConstantDome}}}};
}

}  // namespace quorlin::renderkit
