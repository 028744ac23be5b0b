/*
 * Converts the document manifest.json between JSON and BakeBundleManifest. fromJSON reads each key
 * through json_fields with a Where naming the document. It descends into slates and burnIn with
 * the path extended by their key, so errors point inside them. toJSON writes every field back,
 * leaving out any burn-in text that is absent.
 */
#include "LumtaraRenderKit/bundle/BakeBundleManifest.h"

#include "LumtaraRenderKit/bundle/JSONFields.h"

namespace quorlin::renderkit {

using nlohmann::json;
using namespace json_fields;

namespace {

BakeBundleSlates slatesFromJSON(const json& value, const Where& where) {
  object(value, where);
  BakeBundleSlates slates;
  slates.project = textField(value, "project", where);
  slates.scene = textField(value, "scene", where);
  slates.setup = textField(value, "setup", where);
  slates.shot = textField(value, "shot", where);
  return slates;
}

BurnInConfig burnInFromJSON(const json& value, const Where& where) {
  object(value, where);
  BurnInConfig burnIn;
  burnIn.title = booleanField(value, "title", where);
  // Each optional text is read next to its flag, but the two are read independently, so a text may
  // be present while its flag is false.
  burnIn.titleText = optionalTextField(value, "titleText", where);
  burnIn.slate = booleanField(value, "slate", where);
  burnIn.settings = booleanField(value, "settings", where);
  burnIn.legal = booleanField(value, "legal", where);
  burnIn.legalText = optionalTextField(value, "legalText", where);
  burnIn.watermark = booleanField(value, "watermark", where);
  burnIn.watermarkLogo = optionalTextField(value, "watermarkLogo", where);
  return burnIn;
}

// An absent value leaves the key out rather than writing null, unlike the camera focus distance in
// animation.json.
void putOptional(json& object, const char* key, const std::optional<std::string>& value) {
  if (value) object[key] = *value;
}

}  // namespace

BakeBundleManifest BakeBundleManifest::fromJSON(const json& value) {
  const Where where(BakeBundleFiles::manifest);
  object(value, where);
  BakeBundleManifest manifest;
  manifest.version = integerField(value, "version", where);
  // slates and burnIn go through required first, then through their reader with the path extended
  // by their key.
  manifest.slates = slatesFromJSON(required(value, "slates", where), where.key("slates"));
  manifest.fps = numberField(value, "fps", where);
  manifest.width = integerField(value, "width", where);
  manifest.height = integerField(value, "height", where);
  manifest.frameCount = integerField(value, "frameCount", where);
  manifest.isStatic = booleanField(value, "isStatic", where);
  manifest.burnIn = burnInFromJSON(required(value, "burnIn", where), where.key("burnIn"));
  manifest.rayTracing = booleanField(value, "rayTracing", where);
  manifest.outputFolderPath = textField(value, "outputFolderPath", where);
  manifest.createdAtIso = textField(value, "createdAtIso", where);
  return manifest;
}

json BakeBundleManifest::toJSON() const {
  // Nested braces of key-value pairs build a JSON object; the optional texts are added to it
  // afterwards.
  json burnInJSON = {{"title", burnIn.title},
                     {"slate", burnIn.slate},
                     {"settings", burnIn.settings},
                     {"legal", burnIn.legal},
                     {"watermark", burnIn.watermark}};
  putOptional(burnInJSON, "titleText", burnIn.titleText);
  putOptional(burnInJSON, "legalText", burnIn.legalText);
  putOptional(burnInJSON, "watermarkLogo", burnIn.watermarkLogo);
  // nlohmann::json stores an object's keys sorted by name, so the order written here does not
  // carry into the output.
  return json{{"version", version},
              {"slates",
               {{"project", slates.project}, {"scene", slates.scene}, {"setup", slates.setup}, {"shot", slates.shot}}},
              {"fps", fps},
              {"width", width},
              {"height", height},
              {"frameCount", frameCount},
              {"isStatic", isStatic},
              {"burnIn", burnInJSON},
              {"rayTracing", rayTracing},
              {"outputFolderPath", outputFolderPath},
              {"createdAtIso", createdAtIso}};
}

}  // namespace quorlin::renderkit
