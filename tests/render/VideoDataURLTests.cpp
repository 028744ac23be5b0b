/*
 * Checks the streaming decoder that turns the base64 data URL returned by takeVideo() into a
 * RenderOutput of bytes and MIME type, and the texts HostError gives for each failure kind. Each
 * URL goes to a fresh VideoDataURLDecoder in several different splits and must give the same
 * result every time, so any state carried between feed() calls is exercised at many byte
 * boundaries. finish() either returns the output or throws HostError with the badVideoPayload
 * kind.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "QuorlinAgent/render/RenderWebViewHost.h"
#include "QuorlinAgent/render/VideoDataURL.h"

namespace quorlin::render {
namespace {

struct DataURLCase {
  std::string url;
  std::optional<std::pair<std::string, std::string>> decoded;  // data, mime; nothing: refused
};

TEST(VideoDataURLTest, DecodesWholeOrInPieces) {
  const DataURLCase cases[] = {
      {"data:video/mp4;base64,QUJD", {{"ABC", "video/mp4"}}},
      {"data:video/webm;codecs=vp9;base64,QUI=", {{"AB", "video/webm"}}},
      {"data:video/mp4;codecs=\"avc1.42001f\";base64,QQ==", {{"A", "video/mp4"}}},
      {"data:;base64,QUJD", {{"ABC", "video/mp4"}}},
      {"data:base64,", {{"", "video/mp4"}}},
      {"data:video/mp4;base64,", {{"", "video/mp4"}}},
      {"data:x-base64-y,QUJD", {{"ABC", "video/mp4"}}},
      // Mimes that are not type/subtype in token characters never reach a reply header.
      {"data:video/mp4\r\nSet-Cookie: a=b;base64,QUJD", {{"ABC", "video/mp4"}}},
      {"data:video/mp4 x;base64,QUJD", {{"ABC", "video/mp4"}}},
      {"data:video;base64,QUJD", {{"ABC", "video/mp4"}}},
      {"data:video/;base64,QUJD", {{"ABC", "video/mp4"}}},
      {"data:vid\xc3\xa9o/mp4;base64,QUJD", {{"ABC", "video/mp4"}}},
      {"DATA:video/mp4;base64,QUJD", std::nullopt},
      {"data:video/mp4;BASE64,QUJD", std::nullopt},
      {"data:video/mp4,QUJD", std::nullopt},
      {"data:video/mp4;base64", std::nullopt},
      {"video/mp4;base64,QUJD", std::nullopt},
      {"", std::nullopt},
      {"data:video/mp4;base64,QUJ", std::nullopt},
      {"data:video/mp4;base64,QU JD", std::nullopt},
      {"data:video/mp4;base64,QUJD\n", std::nullopt},
      {"data:video/mp4;base64,QQ==QUJD", std::nullopt},
      {"data:video/mp4;base64,QUJD,", std::nullopt},
      {"data:" + std::string(70'000, 'x') + ";base64,QUJD", std::nullopt},
  };
  for (const auto& c : cases) {
    // Only the first 60 characters are traced, so the 70,000-character case stays readable in a
    // failure report.
    SCOPED_TRACE(c.url.substr(0, 60));
    // url.size()+1 feeds the whole URL in one call and is never zero, which would make the loop
    // below endless. Pieces of 1, 3 and 7 split it at many offsets, including inside
    // four-character base64 groups. For the empty URL no feed happens at all, and finish() alone
    // must refuse.
    for (std::size_t piece : {c.url.size() + 1, std::size_t(1), std::size_t(3), std::size_t(7)}) {
      // Declared outside the try so that a thrown HostError leaves it empty, and the assertion
      // below compares that emptiness with the expected refusal.
      std::optional<RenderOutput> output;
      try {
        // A new decoder for every split, because a used one would still hold the previous split's
        // partial state.
        VideoDataURLDecoder decoder;
        for (std::size_t at = 0; at < c.url.size(); at += piece)
          decoder.feed(std::string_view(c.url).substr(at, piece));
        output = decoder.finish();
      } catch (const HostError& error) {
        EXPECT_EQ(error.kind(), HostError::Kind::badVideoPayload);
        EXPECT_STREQ(error.what(), "takeVideo() returned an unparsable data URL");
      }
      ASSERT_EQ(output.has_value(), c.decoded.has_value()) << "piece " << piece;
      if (output) {
        EXPECT_EQ(output->data, c.decoded->first);
        EXPECT_EQ(output->mime, c.decoded->second);
      }
    }
  }
}

TEST(VideoDataURLTest, LargePayloadAcrossGroupBoundaries) {
  std::string payload;
  for (int i = 0; i < 3'000'000; ++i) payload += "QUJD";  // 12 MB of text, "ABC" repeated
  std::string url = "data:video/mp4;base64," + payload + "QQ==";
  VideoDataURLDecoder decoder;
  // The URL is 22 + 12,000,000 + 4 = 12,000,026 characters, fed as three slices of at most
  // 5,000,001. The first slice ends 4,999,979 characters into the payload, three characters into a
  // group, so that group must be joined across two feed() calls.
  for (std::size_t at = 0; at < url.size(); at += 5'000'001) decoder.feed(std::string_view(url).substr(at, 5'000'001));
  auto output = decoder.finish();
  // 3,000,000 full groups give 9,000,000 bytes, and the padded final group "QQ==" adds one more.
  EXPECT_EQ(output.data.size(), 9'000'001u);
  EXPECT_EQ(output.data.substr(output.data.size() - 4), "ABCA");
}

TEST(HostErrorTest, Descriptions) {
  using Kind = HostError::Kind;
  const std::pair<HostError, std::string> cases[] = {
      {HostError(Kind::pageLoadFailed, "net::ERR_FAILED"), "render page failed to load: net::ERR_FAILED"},
      {HostError(Kind::readyTimeout, {}, std::chrono::seconds(30)), "render page not ready after 30s"},
      {HostError(Kind::renderTimeout, {}, std::chrono::seconds(600)), "render timed out after 600s"},
      {HostError(Kind::nothingToEncode),
       "nothing to encode (static shot or no WebCodecs) \u2014 caller should fall back"},
      {HostError(Kind::badVideoPayload), "takeVideo() returned an unparsable data URL"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.what(), text);
  RenderHostLimits limits;
  // Building the messages from a default RenderHostLimits must give 30s and 600s, which ties the
  // wording to those defaults.
  EXPECT_EQ(HostError(Kind::readyTimeout, {}, limits.readyTimeout).message(), "render page not ready after 30s");
  EXPECT_EQ(HostError(Kind::renderTimeout, {}, limits.renderTimeout).message(), "render timed out after 600s");
}

}  // namespace
}  // namespace quorlin::render
