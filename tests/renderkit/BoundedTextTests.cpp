/*
 * Checks boundedText, which keeps texts of up to 200 bytes and otherwise cuts them before a UTF-8
 * character and appends "…". It then checks that kit errors quoting a value taken from a bundle
 * apply the same bound. Each row builds a TestBundle or calls a kit function with a 1 MiB value
 * and compares the whole message from errorText.
 */
#include <gtest/gtest.h>

#include "LumtaraRenderKit/BoundedText.h"
#include "LumtaraRenderKit/bundle/BakeBundleDecoder.h"
#include "LumtaraRenderKit/scene/BundleSceneBuilder.h"
#include "LumtaraRenderKit/video/H265VideoWriter.h"
#include "renderkit/fixtures/TestBundle.h"
#include "support/TemporaryFolder.h"

namespace quorlin::renderkit {
namespace {

using nlohmann::json;
using testing::errorText;
using testing::TestBundle;

TEST(BoundedText, KeepsShortTextsAndCutsLongOnesBeforeACharacter) {
  const std::pair<std::string, std::string> rows[] = {
      {"", ""},
      {"abc", "abc"},
      {std::string(200, 'x'), std::string(200, 'x')},
      {std::string(201, 'x'), std::string(200, 'x') + "\u2026"},
      // "é" is two bytes: ending on the 200th it stays, reaching the 201st the cut falls before it.
      {std::string(198, 'x') + "\u00E9", std::string(198, 'x') + "\u00E9"},
      {std::string(199, 'x') + "\u00E9", std::string(199, 'x') + "\u2026"},
      {std::string(198, 'x') + "\U0001F3AC", std::string(198, 'x') + "\u2026"},
  };
  for (const auto& [text, bounded] : rows) {
    SCOPED_TRACE(text.size());
    EXPECT_EQ(boundedText(text), bounded);
  }
  // The optional second argument sets the byte limit.
  EXPECT_EQ(boundedText("abcdef", 3), "abc\u2026");
}

// Every value a bundle holds may be of any length; the errors that quote one stay a line long.
TEST(KitErrors, QuoteWhatABundleHoldsBoundedInLength) {
  const std::string huge(1 << 20, 'x');
  // What a 1 MiB run of x becomes: 200 bytes and then the three-byte ellipsis.
  const std::string cut = std::string(200, 'x') + "\u2026";
  const auto decode = [](const TestBundle& parts) { BakeBundleDecoder::decode(parts.zip()); };
  struct Row {
    const char* what;
    std::function<void()> action;
    std::string description;
  };
  const Row rows[] = {
      {"a version text",
       [&] {
         TestBundle parts;
         parts.manifest["version"] = huge;
         decode(parts);
       },
       "[bakeBundle] unsupported bundle version " + cut + " (expected 1)"},
      {"a version of 100,000 numbers",
       [&] {
         TestBundle parts;
         parts.manifest["version"] = std::vector<int>(100'000, 7);
         decode(parts);
       },
       "[bakeBundle] unsupported bundle version [" +
           [] {
             // The cut applies to the version's JSON text: "[" plus "7,7,…,7" grown to 199 bytes
             // makes 200.
             std::string numbers = "7";
             while (numbers.size() < 199) numbers += ",7";
             return numbers;
           }() +
           "\u2026 (expected 1)"},
      {"a version object with a long key",
       [&] {
         TestBundle parts;
         // The quoted text starts with {" (two bytes), so 198 bytes of the key fill the 200.
         parts.manifest["version"] = {{huge, 1}};
         decode(parts);
       },
       "[bakeBundle] unsupported bundle version {\"" + std::string(198, 'x') + "\u2026 (expected 1)"},
      {"a meter mode",
       [&] {
         TestBundle parts;
         parts.photometry["exposure"]["meterMode"] = huge;
         decode(parts);
       },
       "photometry.json: exposure.meterMode: unknown value \"" + cut + "\""},
      {"a texture key",
       [&] {
         TestBundle parts;
         parts.meshes["textures"] = {{huge, 5}};
         decode(parts);
       },
       "meshes.json: textures." + cut + ": expected a string, found a number"},
      {"a texture file that is missing",
       [&] {
         TestBundle parts;
         // The bound covers the whole entry name: "textures/" takes 9 bytes, leaving 191 for the
         // file name.
         parts.meshes["textures"] = {{"wood", huge}};
         decode(parts);
       },
       "[bakeBundle] bundle entry missing: textures/" + std::string(191, 'x') + "\u2026"},
      {"a texture entry of another method",
       [&] {
         TestBundle parts;
         const std::string name(60'000, 'x');
         parts.meshes["textures"] = {{"wood", name}};
         parts.extraEntries["textures/" + name] = testing::bytesOf("x");
         parts.methods["textures/" + name] = 12;
         decode(parts);
       },
       "[zip] unsupported compression method 12 for entry textures/" + std::string(191, 'x') +
           "\u2026 (STORE + DEFLATE only)"},
      {"a mesh id",
       [&] {
         TestBundle parts;
         parts.meshes["records"][0]["id"] = huge;
         // A one-entry matrix still decodes, and then makes the scene builder fail with the long
         // id quoted.
         parts.meshes["records"][0]["localMatrix"] = {1};
         BundleSceneBuilder::build(BakeBundleDecoder::decode(parts.zip()));
       },
       "[render] mesh build failed: mesh " + cut + ": localMatrix must have 16 entries"},
      {"a folder path leaving the base", [&] { H265VideoWriter::safeFolderComponents("../" + huge); },
       "[encode] manifest outputFolderPath escapes the render root: ../" + std::string(197, 'x') + "\u2026"},
  };
  // In the last row "../" takes 3 of the 200 bytes, leaving 197 x characters.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(errorText(row.action), row.description);
  }

  // The reader's own account of text that is no JSON quotes the token it stopped in.
  TestBundle unterminated;
  // An unterminated 1 MiB string. The parser's own message quotes the token, so only its prefix, a
  // length bound and the closing ellipsis are checked.
  unterminated.documentTexts["manifest.json"] = "\"" + huge;
  const std::string syntax = errorText([&] { decode(unterminated); });
  EXPECT_EQ(syntax.rfind("manifest.json: not valid JSON: [json.exception.parse_error.101] parse error", 0), 0u)
      << syntax;
  EXPECT_LE(syntax.size(), 450u);
  // "…" is three bytes in UTF-8, which is why the last three bytes are compared.
  EXPECT_EQ(syntax.substr(syntax.size() - 3), "\u2026");

  // A folder the system cannot create is named up to the longest path it could have opened.
  quorlin::testing::TemporaryFolder base;
  const std::string folder = errorText([&] { H265VideoWriter::prepareOutputURL(base.path(), huge, "mp4"); });
  EXPECT_EQ(folder.rfind("could not create the folder " + base.path().string() + "/xxx", 0), 0u) << folder.size();
  EXPECT_LE(folder.size(), 4200u);
  // The 23 bytes are the ellipsis followed by the 20-byte ": File name too long".
  EXPECT_EQ(folder.substr(folder.size() - 23), "\u2026: File name too long");
}

}  // namespace
}  // namespace quorlin::renderkit
