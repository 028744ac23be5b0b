/*
 * Checks BakeBundle's bounds-checked readers over meshes.bin and BakeBundleDecoder, which reads a
 * ZIP holding JSON documents, the binary mesh buffer and the textures that meshes.json names.
 * Bundles come from the TestBundle fixture, whose fields are edited before zip() builds the
 * archive. Each failure is compared, as full text through errorText, with the exact message
 * expected. The decoder reports the first failing entry in a fixed order and compares nothing
 * across documents; a mesh range is checked only when a reader is called.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "LumtaraRenderKit/bundle/BakeBundle.h"
#include "LumtaraRenderKit/bundle/BakeBundleDecoder.h"
#include "LumtaraRenderKit/bundle/BakeBundleError.h"
#include "LumtaraRenderKit/bundle/DecodingError.h"
#include "LumtaraRenderKit/zip/ZipArchive.h"
#include "renderkit/fixtures/TestBundle.h"
#include "support/TemporaryFolder.h"

namespace quorlin::renderkit {
namespace {

using nlohmann::json;
using testing::errorText;
using testing::TestBundle;

// A bundle whose only non-empty part is the given meshes.bin bytes; every other constructor
// argument is {}. This is enough for the range readers.
BakeBundle bundleWithBin(Bytes bin) { return BakeBundle({}, {}, {}, {}, std::move(bin), {}); }

TEST(BakeBundle, RangesAreCheckedBeforeTheyAreRead) {
  const BakeBundle bundle = bundleWithBin(Bytes(100, 0));
  // A range is a byte offset and a count of 4-byte elements, as the "+count·4" in the messages
  // shows.
  struct Row {
    MeshBufferRange range;
    std::string description;
  };
  // Alignment is checked before bounds, so {-2, 5} reports the offset and not the size. An aligned
  // range must also end at or before byte 100 even when its count is zero, so {104, 0} is refused.
  const Row rows[] = {
      {{2, 0}, "[bakeBundle] meshes.bin range byteOffset 2 is not 4-byte aligned"},
      {{-2, 5}, "[bakeBundle] meshes.bin range byteOffset -2 is not 4-byte aligned"},
      {{-4, 1}, "[bakeBundle] meshes.bin range [-4, +1\u00B74) exceeds bin size 100"},
      {{0, -1}, "[bakeBundle] meshes.bin range [0, +-1\u00B74) exceeds bin size 100"},
      {{8, 30}, "[bakeBundle] meshes.bin range [8, +30\u00B74) exceeds bin size 100"},
      {{100, 1}, "[bakeBundle] meshes.bin range [100, +1\u00B74) exceeds bin size 100"},
      {{104, 0}, "[bakeBundle] meshes.bin range [104, +0\u00B74) exceeds bin size 100"},
      // Sums that would wrap around 64 bits stay out of bounds.
      {{8, INT64_MAX}, "[bakeBundle] meshes.bin range [8, +9223372036854775807\u00B74) exceeds bin size 100"},
      {{INT64_MAX - 3, 4}, "[bakeBundle] meshes.bin range [9223372036854775804, +4\u00B74) exceeds bin size 100"},
      {{4, 4611686018427387904}, "[bakeBundle] meshes.bin range [4, +4611686018427387904\u00B74) exceeds bin size 100"},
  };
  // In the last row, 4611686018427387904 is 2^62. count·4 is then 2^64, which wraps to 0 in 64
  // bits and would make the range look like [4, 4) inside the bin; it must still be refused. Both
  // readers must give the same text for every row.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.description);
    EXPECT_EQ(errorText([&] { bundle.floats(row.range); }), row.description);
    EXPECT_EQ(errorText([&] { bundle.uint32s(row.range); }), row.description);
  }
  // The edges that are allowed: an empty range exactly at the end, one float ending at byte 100,
  // and 25 uint32s filling all 100 bytes.
  EXPECT_TRUE(bundle.floats({100, 0}).empty());
  EXPECT_EQ(bundle.floats({96, 1}).size(), 1u);
  EXPECT_EQ(bundle.uint32s({0, 25}).size(), 25u);
}

TEST(BakeBundle, ReadersReturnValuesInBufferOrder) {
  // 12 bytes of floats followed by 12 bytes of uint32s, so the uint32s start at byte offset 12.
  Bytes bin = testing::floatBytes({1.5f, -2.0f, 3.25f});
  // Values with the top bit set must come back as the same unsigned numbers.
  const Bytes big = testing::uint32Bytes({0x80000000u, 0xFFFFFFFFu, 7});
  bin.insert(bin.end(), big.begin(), big.end());
  const BakeBundle bundle = bundleWithBin(bin);
  EXPECT_EQ(bundle.floats({0, 3}), (std::vector<float>{1.5f, -2.0f, 3.25f}));
  EXPECT_EQ(bundle.uint32s({12, 3}), (std::vector<std::uint32_t>{0x80000000u, 0xFFFFFFFFu, 7}));
  MeshRecord record;
  // Offset 4 with count 2 reads the second and third floats, -2.0 and 3.25.
  record.position = {4, 2};
  record.index = MeshBufferRange{12, 2};
  EXPECT_EQ(bundle.positions(record), (std::vector<float>{-2.0f, 3.25f}));
  // A record with no normal or uv range gives nullopt rather than an empty vector.
  EXPECT_FALSE(bundle.normals(record).has_value());
  EXPECT_FALSE(bundle.uvs(record).has_value());
  EXPECT_EQ(bundle.indices(record), (std::vector<std::uint32_t>{0x80000000u, 0xFFFFFFFFu}));
}

TEST(BakeBundleDecoder, DecodesEveryDocumentAndTheNamedTextures) {
  TestBundle parts;
  // meshes.json maps each texture key to a file name under textures/, and the decoded textures are
  // keyed by that key.
  parts.meshes["textures"] = {{"wood", "wood.png"}, {"albedo", "a.jpg"}};
  parts.extraEntries["textures/wood.png"] = testing::bytesOf("PNG wood");
  parts.extraEntries["textures/a.jpg"] = testing::bytesOf("JPG albedo");
  // Method 12 is refused when an entry is read, as a later row shows. Decoding still succeeds
  // here, so an entry under textures/ that no key names is never read.
  parts.extraEntries["textures/unnamed.png"] = testing::bytesOf("never read");
  parts.methods["textures/unnamed.png"] = 12;
  const BakeBundle bundle = BakeBundleDecoder::decode(parts.zip());
  EXPECT_EQ(bundle.manifest().width, 64);
  EXPECT_EQ(bundle.meshTable().records.size(), 1u);
  EXPECT_EQ(bundle.animation().frameCount, 3);
  // The photometry constants decoded from the fixture must equal PhotometryConstants::expectedV1.
  EXPECT_EQ(bundle.photometry().constants, PhotometryConstants::expectedV1);
  EXPECT_EQ(bundle.meshesBin(), parts.meshesBin);
  ASSERT_EQ(bundle.textures().size(), 2u);
  EXPECT_EQ(testing::textOf(bundle.textures().at("wood")), "PNG wood");
  EXPECT_EQ(testing::textOf(bundle.textures().at("albedo")), "JPG albedo");

  // The same archive written to disk must also decode through the path overload.
  quorlin::testing::TemporaryFolder folder;
  testing::writeFile(folder / "shot.zip", parts.zip());
  EXPECT_EQ(BakeBundleDecoder::decode(folder / "shot.zip").meshesBin(), parts.meshesBin);
}

TEST(BakeBundleDecoder, FirstFailureInEntryOrderDecides) {
  struct Row {
    const char* what;
    std::function<void(TestBundle&)> change;
    std::string description;
  };
  // The rows fix part of the order: manifest.json before meshes.json, animation.json before
  // photometry.json, and photometry.json before meshes.bin. Problems with whole entries carry the
  // [bakeBundle] prefix, while document errors begin with the document's name.
  const Row rows[] = {
      {"no manifest",
       [](TestBundle& b) {
         // meshes.json is omitted too, yet only the manifest is reported.
         b.omitted = {"manifest.json", "meshes.json"};
       },
       "[bakeBundle] bundle entry missing: manifest.json"},
      {"no photometry, documents before it good",
       [](TestBundle& b) {
         b.omitted = {"photometry.json", "meshes.bin"};
       },
       "[bakeBundle] bundle entry missing: photometry.json"},
      {"bad animation before missing photometry",
       [](TestBundle& b) {
         b.omitted = {"photometry.json"};
         // The broken animation is reported instead of the missing photometry.json.
         b.animation.erase("cameras");
       },
       "animation.json: cameras: required key is missing"},
      {"no meshes.bin", [](TestBundle& b) { b.omitted = {"meshes.bin"}; },
       "[bakeBundle] bundle entry missing: meshes.bin"},
      {"texture absent",
       [](TestBundle& b) {
         b.meshes["textures"] = {{"wood", "wood.png"}};
       },
       "[bakeBundle] bundle entry missing: textures/wood.png"},
      {"first absent texture by key",
       [](TestBundle& b) {
         // nlohmann::json objects keep their keys sorted, so key "a" and its file z.png are
         // checked before "b", although b.png is missing as well.
         b.meshes["textures"] = {{"b", "b.png"}, {"a", "z.png"}};
       },
       "[bakeBundle] bundle entry missing: textures/z.png"},
      {"texture of method 12",
       [](TestBundle& b) {
         b.meshes["textures"] = {{"wood", "wood.png"}};
         b.extraEntries["textures/wood.png"] = testing::bytesOf("x");
         b.methods["textures/wood.png"] = 12;
       },
       "[zip] unsupported compression method 12 for entry textures/wood.png (STORE + DEFLATE only)"},
      {"manifest fails before meshes",
       [](TestBundle& b) {
         b.manifest["fps"] = 0;
         // meshes.json is made a number, yet the manifest's fps check is the one reported.
         b.meshes = 1;
       },
       "[bakeBundle] manifest.fps must be a positive number"},
      {"mesh table not an object", [](TestBundle& b) { b.meshes = json::array(); },
       "meshes.json: expected an object, found an array"},
      {"photometry meter", [](TestBundle& b) { b.photometry["exposure"]["meterMode"] = "spot"; },
       "photometry.json: exposure.meterMode: unknown value \"spot\""},
      {"mesh table nested past the bound",
       [](TestBundle& b) { b.documentTexts["meshes.json"] = "{\"records\":" + testing::nestedArrays(600) + "}"; },
       "meshes.json: not valid JSON: arrays and objects nested deeper than 512 levels"},
      {"animation nested past the bound, photometry missing",
       [](TestBundle& b) {
         b.omitted = {"photometry.json"};
         // 100,000 levels are refused with the same message as 600. In the next row an object plus
         // 512 arrays makes 513 levels, one over the bound, so a key the document ignores still
         // hits it.
         b.documentTexts["animation.json"] = testing::nestedArrays(100'000);
       },
       "animation.json: not valid JSON: arrays and objects nested deeper than 512 levels"},
      {"photometry nested past the bound in an unknown key",
       [](TestBundle& b) { b.documentTexts["photometry.json"] = "{\"x\":" + testing::nestedArrays(512) + "}"; },
       "photometry.json: not valid JSON: arrays and objects nested deeper than 512 levels"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TestBundle parts;
    // Each row edits a fresh fixture, so no change carries over to the next row.
    row.change(parts);
    EXPECT_EQ(errorText([&] { BakeBundleDecoder::decode(parts.zip()); }), row.description);
  }
}

TEST(BakeBundleDecoder, DecodingComparesNothingAcrossDocuments) {
  TestBundle parts;
  // The range 4000 + 9·4 lies far past the 48-byte bin, and frameCount and textureRef match
  // nothing else in the bundle, yet decode() accepts all three.
  parts.meshes["records"][0]["position"] = {{"byteOffset", 4000}, {"count", 9}};
  parts.animation["frameCount"] = 99;
  parts.meshes["records"][0]["material"]["textureRef"] = "nowhere";
  const BakeBundle bundle = BakeBundleDecoder::decode(parts.zip());
  // The bad range fails only when it is read, quoting the bin's 48 bytes.
  EXPECT_EQ(errorText([&] { bundle.positions(bundle.meshTable().records[0]); }),
            "[bakeBundle] meshes.bin range [4000, +9\u00B74) exceeds bin size 48");
}

TEST(BakeBundleDecoder, AFileThatCannotBeReadIsAFileError) {
  quorlin::testing::TemporaryFolder folder;
  // A path that cannot be read is reported with the system's error text, both for a missing file
  // and for a directory.
  EXPECT_EQ(errorText([&] { BakeBundleDecoder::decode(folder / "absent.zip"); }),
            "could not read " + (folder / "absent.zip").string() + ": No such file or directory");
  EXPECT_EQ(errorText([&] { BakeBundleDecoder::decode(folder.path()); }),
            "could not read " + folder.path().string() + ": Is a directory");
  // A readable file that is not an archive fails in the zip layer instead, because no
  // end-of-central-directory record is found.
  testing::writeFile(folder / "text.zip", testing::bytesOf("not an archive at all, just some words"));
  EXPECT_EQ(errorText([&] { BakeBundleDecoder::decode(folder / "text.zip"); }),
            "[zip] not a ZIP archive (no end-of-central-directory)");
}

}  // namespace
}  // namespace quorlin::renderkit
