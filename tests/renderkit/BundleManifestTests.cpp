/*
 * Checks how manifest.json text becomes a BakeBundleManifest: the exact wording of each
 * BakeBundleError, the order in which the manifest checks run before typed decoding, the refusal
 * of malformed or too deeply nested JSON, and a toJSON/fromJSON round trip. Each table-driven test
 * starts from the fixture's validManifest, applies one edit and compares the text errorText
 * reports for the thrown error, so each row fixes which check fires first.
 */
#include <gtest/gtest.h>

#include "LumtaraRenderKit/bundle/BakeBundleDecoder.h"
#include "LumtaraRenderKit/bundle/BakeBundleError.h"
#include "LumtaraRenderKit/bundle/DecodingError.h"
#include "renderkit/fixtures/TestBundle.h"

namespace quorlin::renderkit {
namespace {

using nlohmann::json;
using testing::errorText;
using testing::validManifest;

// Serialises the JSON to text and decodes it from bytes, so every test goes through the parser as
// well as the checks.
BakeBundleManifest parse(const json& manifest) {
  return BakeBundleDecoder::parseManifest(testing::bytesOf(manifest.dump()));
}

TEST(BakeBundleError, DescriptionsAreExact) {
  const std::pair<BakeBundleError, const char*> rows[] = {
      {BakeBundleError::unsupportedVersion("2"), "[bakeBundle] unsupported bundle version 2 (expected 1)"},
      {BakeBundleError::invalidNumberField("fps"), "[bakeBundle] manifest.fps must be a positive number"},
      {BakeBundleError::invalidStringField("createdAtIso"), "[bakeBundle] manifest.createdAtIso must be a string"},
      {BakeBundleError::missingEntry("animation.json"), "[bakeBundle] bundle entry missing: animation.json"},
      {BakeBundleError::misalignedRange(-2), "[bakeBundle] meshes.bin range byteOffset -2 is not 4-byte aligned"},
      {BakeBundleError::rangeOutOfBounds(8, 30, 100),
       "[bakeBundle] meshes.bin range [8, +30\u00B74) exceeds bin size 100"},
      {BakeBundleError::manifestNotAnObject(), "[bakeBundle] manifest is not an object"},
      {BakeBundleError::malformedSlates(), "[bakeBundle] manifest.slates is malformed"},
      {BakeBundleError::malformedBurnIn(), "[bakeBundle] manifest.burnIn is malformed"},
  };
  for (const auto& [error, description] : rows) {
    SCOPED_TRACE(description);
    EXPECT_EQ(error.description(), description);
  }
  // The middle dot must be written as the two UTF-8 bytes C2 B7: with offset 0 and count 1, the
  // text before it, "[bakeBundle] meshes.bin range [0, +1", is 36 bytes long.
  EXPECT_EQ(std::string(BakeBundleError::rangeOutOfBounds(0, 1, 0).description()).find("\xC2\xB7"), 36u);
}

TEST(BundleManifest, ChecksComeInTheirOrder) {
  struct Row {
    const char* what;
    std::function<void(json&)> change;
    std::string description;
  };
  // set and drop return one-edit mutators; each captures its key, and set its value, by copy, so
  // the returned lambda outlives the call that made it.
  const auto set = [](const char* key, const json& value) { return [=](json& m) { m[key] = value; }; };
  const auto drop = [](const char* key) { return [=](json& m) { m.erase(key); }; };
  const Row rows[] = {
      {"an array", [](json& m) { m = json::array(); }, "[bakeBundle] manifest is not an object"},
      {"a bare number", [](json& m) { m = 1; }, "[bakeBundle] manifest is not an object"},
      {"version 2", set("version", 2), "[bakeBundle] unsupported bundle version 2 (expected 1)"},
      {"version 2.5", set("version", 2.5), "[bakeBundle] unsupported bundle version 2.5 (expected 1)"},
      {"no version", drop("version"), "[bakeBundle] unsupported bundle version undefined (expected 1)"},
      {"null version", set("version", nullptr), "[bakeBundle] unsupported bundle version null (expected 1)"},
      {"text version", set("version", "1"), "[bakeBundle] unsupported bundle version 1 (expected 1)"},
      {"true version", set("version", true), "[bakeBundle] unsupported bundle version true (expected 1)"},
      {"version before fps",
       [](json& m) {
         // Both fields are bad, yet only the version is reported, so the version check runs before
         // the fps check.
         m["version"] = 3;
         m["fps"] = 0;
       },
       "[bakeBundle] unsupported bundle version 3 (expected 1)"},
      {"fps 0", set("fps", 0), "[bakeBundle] manifest.fps must be a positive number"},
      {"fps -24", set("fps", -24), "[bakeBundle] manifest.fps must be a positive number"},
      {"fps text", set("fps", "24"), "[bakeBundle] manifest.fps must be a positive number"},
      {"fps true", set("fps", true), "[bakeBundle] manifest.fps must be a positive number"},
      {"no width", drop("width"), "[bakeBundle] manifest.width must be a positive number"},
      {"height null", set("height", nullptr), "[bakeBundle] manifest.height must be a positive number"},
      {"frameCount 0", set("frameCount", 0), "[bakeBundle] manifest.frameCount must be a positive number"},
      {"fps before width",
       [](json& m) {
         // Width is bad as well, yet fps is reported: fps is checked before width.
         m["width"] = 0;
         m["fps"] = 0;
       },
       "[bakeBundle] manifest.fps must be a positive number"},
      {"no outputFolderPath", drop("outputFolderPath"), "[bakeBundle] manifest.outputFolderPath must be a string"},
      {"createdAtIso 5", set("createdAtIso", 5), "[bakeBundle] manifest.createdAtIso must be a string"},
      {"slates without shot", [](json& m) { m["slates"].erase("shot"); }, "[bakeBundle] manifest.slates is malformed"},
      {"slates project 1", [](json& m) { m["slates"]["project"] = 1; }, "[bakeBundle] manifest.slates is malformed"},
      {"no slates", drop("slates"), "[bakeBundle] manifest.slates is malformed"},
      {"burnIn array", set("burnIn", json::array()), "[bakeBundle] manifest.burnIn is malformed"},
      {"no burnIn", drop("burnIn"), "[bakeBundle] manifest.burnIn is malformed"},
      // Past the checks, the typed decoding names the document and the key path.
      {"version 1.5", set("version", 1.5), "manifest.json: version: expected a 64-bit integer, found 1.5"},
      {"width 1920.5", set("width", 1920.5), "manifest.json: width: expected a 64-bit integer, found 1920.5"},
      {"width 2^63", set("width", 9223372036854775808ull),
       "manifest.json: width: expected a 64-bit integer, found 9223372036854775808"},
      {"height 1e300", set("height", 1e300), "manifest.json: height: expected a 64-bit integer, found 1e+300"},
      {"burnIn empty", set("burnIn", json::object()), "manifest.json: burnIn.title: required key is missing"},
      {"burnIn switch a text", [](json& m) { m["burnIn"]["slate"] = "yes"; },
       "manifest.json: burnIn.slate: expected a boolean, found a string"},
      {"burnIn text a number", [](json& m) { m["burnIn"]["legalText"] = 3; },
       "manifest.json: burnIn.legalText: expected a string, found a number"},
      {"no isStatic", drop("isStatic"), "manifest.json: isStatic: required key is missing"},
      {"null rayTracing", set("rayTracing", nullptr), "manifest.json: rayTracing: required key is null"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh valid manifest for every row, so only that row's edit can cause the error.
    json manifest = validManifest();
    row.change(manifest);
    EXPECT_EQ(errorText([&] { parse(manifest); }), row.description);
  }
}

TEST(BundleManifest, TextThatIsNoJSONIsASyntaxError) {
  try {
    // The text ends after a comma inside an object, so the JSON parser fails before any manifest
    // check is reached.
    BakeBundleDecoder::parseManifest(testing::bytesOf("{\"version\": 1,"));
    FAIL() << "no error";
  } catch (const DecodingError& error) {
    EXPECT_EQ(error.kind(), DecodingError::Kind::syntax);
    // rfind from position 0 matches only at the start, so this asserts the description begins with
    // the prefix and leaves the parser's detail after it free.
    EXPECT_EQ(error.description().rfind("manifest.json: not valid JSON: ", 0), 0u) << error.description();
  }
}

// The valid manifest's text with its version written as the given JSON text.
Bytes manifestWithVersion(const std::string& version) {
  json manifest = validManifest();
  manifest.erase("version");
  // substr(1) drops the dumped object's opening brace, so the version text is spliced in raw as
  // the first member and reaches the decoder exactly as written, with no re-serialisation.
  return testing::bytesOf("{\"version\":" + version + "," + manifest.dump().substr(1));
}

TEST(BundleManifest, NestingPastTheBoundIsRefusedBeforeAnythingWalksIt) {
  // The manifest object itself is one level: 512 arrays inside it make 513 and are refused, 511
  // arrays make 512 and are read, and 511 arrays around an empty object make 513 again.
  const std::string refused = "manifest.json: not valid JSON: arrays and objects nested deeper than 512 levels";
  const std::string unsupported = "[bakeBundle] unsupported bundle version ";
  struct Row {
    const char* what;
    std::string version;
    std::string description;
  };
  // Only the first 200 characters of the offending value are quoted, then an ellipsis: 1000
  // brackets in a string show as 200, and ["\" plus 196 brackets also makes 200. Brackets inside a
  // string, even after an escaped quote, do not count as nesting, so 600 of them are read rather
  // than refused.
  const Row rows[] = {
      {"100,000 levels", testing::nestedArrays(100'000), refused},
      {"513 levels with the manifest's own", testing::nestedArrays(512), refused},
      {"one object past the bound", testing::nestedArrays(511, "{}"), refused},
      // At the bound the value is read, and quoted only a few levels deep.
      {"512 levels", testing::nestedArrays(511), unsupported + "[[[[[[[[[\u2026]]]]]]]]] (expected 1)"},
      {"brackets in a string", "\"" + std::string(1000, '[') + "\"",
       unsupported + std::string(200, '[') + "\u2026 (expected 1)"},
      {"brackets after an escaped quote", "[\"\\\"" + std::string(600, '[') + "\"]",
       unsupported + "[\"\\\"" + std::string(196, '[') + "\u2026 (expected 1)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(errorText([&] { BakeBundleDecoder::parseManifest(manifestWithVersion(row.version)); }), row.description);
  }
  try {
    // The refusal is a DecodingError of syntax kind naming manifest.json rather than a
    // BakeBundleError, because it happens while parsing, before any check looks at the value.
    BakeBundleDecoder::parseManifest(manifestWithVersion(testing::nestedArrays(100'000)));
    FAIL() << "no error";
  } catch (const DecodingError& error) {
    EXPECT_EQ(error.kind(), DecodingError::Kind::syntax);
    EXPECT_EQ(error.document(), "manifest.json");
  }
}

TEST(BundleManifest, DecodesWhatTheChecksPass) {
  json manifest = validManifest();
  // Whole-valued floats such as 1.0 and 1920.0 decode as the integers 1 and 1920, unlike 1.5 and
  // 1920.5 in the table above.
  manifest["version"] = 1.0;
  manifest["width"] = 1920.0;
  // Unknown keys at the top level and inside slates are ignored, a null legalText decodes as
  // absent, and an empty outputFolderPath is kept as an empty string.
  manifest["unknown"] = {{"x", 1}};
  manifest["slates"]["extra"] = true;
  manifest["burnIn"]["legalText"] = nullptr;
  manifest["outputFolderPath"] = "";
  const BakeBundleManifest decoded = parse(manifest);
  EXPECT_EQ(decoded.version, 1);
  EXPECT_EQ(decoded.width, 1920);
  // Fields not edited here, such as height 36, fps 24 and the slate texts, come from
  // validManifest.
  EXPECT_EQ(decoded.height, 36);
  EXPECT_EQ(decoded.fps, 24.0);
  EXPECT_EQ(decoded.slates, (BakeBundleSlates{"Show", "12", "A", "3"}));
  EXPECT_EQ(decoded.burnIn.titleText, "Title");
  EXPECT_FALSE(decoded.burnIn.legalText.has_value());
  EXPECT_FALSE(decoded.burnIn.watermarkLogo.has_value());
  EXPECT_EQ(decoded.outputFolderPath, "");

  // toJSON leaves absent optionals out instead of writing null, and fromJSON of that output gives
  // back an equal manifest.
  const json encoded = decoded.toJSON();
  EXPECT_FALSE(encoded["burnIn"].contains("legalText"));
  EXPECT_FALSE(encoded["burnIn"].contains("watermarkLogo"));
  EXPECT_EQ(encoded["burnIn"]["titleText"], "Title");
  EXPECT_EQ(BakeBundleManifest::fromJSON(encoded), decoded);

  BakeBundleManifest emptyLegal = decoded;
  // An empty legalText is a present value, so it compares unequal to an absent one.
  emptyLegal.burnIn.legalText = "";
  EXPECT_NE(emptyLegal, decoded);
}

}  // namespace
}  // namespace quorlin::renderkit
