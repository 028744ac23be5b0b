/*
 * Tests the render wire pieces with tables, naming the failing row through SCOPED_TRACE. It covers
 * decoding a job submission body, with the text of its first failure, and how DecodeError values
 * compare. It checks the round trip of job states through their raw names and the exact bytes of
 * each response body. It also covers the origin allowlist together with the CORS headers that each
 * origin gets.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "QuorlinAgent/render/OriginAllowlist.h"
#include "QuorlinAgent/render/RenderJobRecord.h"
#include "QuorlinAgent/render/RenderWire.h"

namespace quorlin::render {
namespace {

struct SubmissionCase {
  const char* name;
  std::string body;
  std::optional<std::string> error;  // the description, when decoding fails
  // Left default-constructed on rows that expect an error.
  RenderJobSubmission expected{};    // when it succeeds
};

TEST(RenderJobSubmissionTest, DecodesOrNamesTheFirstFailure) {
  // A million unclosed brackets must be refused with the ordinary not-an-object text.
  std::string deep(1'000'000, '[');
  // The input is nested 600 deep, and the case name says that goes beyond the reader's depth. The
  // whole body then fails as not an object, not as a bad input field.
  std::string deepObject =
      R"({"shotId":"s","camId":"c","contentHash":"h","input":)" + std::string(600, '[') + std::string(600, ']') + "}";
  // The keys are bounded in bytes: 120 fit, one more does not, whatever the characters.
  const std::string atBound(120, 'k');
  const std::string overBound(121, 'k');
  std::string accents;
  // Each é takes two UTF-8 bytes, so 61 letters make 122 bytes, over the 120-byte bound even
  // though there are only 61 characters.
  for (int i = 0; i < 61; ++i) accents += "\u00e9";  // 122 bytes in 61 letters
  auto keys = [](const std::string& shot, const std::string& cam, const std::string& hash) {
    return R"({"shotId":")" + shot + R"(","camId":")" + cam + R"(","contentHash":")" + hash + R"(","input":{}})";
  };
  // Rows to note: in "full" the extra field is dropped and input is re-serialized with sorted keys
  // and "/" escaped as "\/". Empty strings and an array input are accepted. Fields are checked in
  // the order shotId, camId, contentHash, input, and only the first failure is reported, so an
  // over-long shotId wins over a missing camId.
  const SubmissionCase cases[] = {
      {"full",
       R"({"shotId":"s1","camId":"c1","contentHash":"h1","input":{"b":[1,2],"a":"x/y"},"extra":3})",
       std::nullopt,
       {"s1", "c1", "h1", R"({"a":"x\/y","b":[1,2]})"}},
      {"empty strings and array input",
       R"({"shotId":"","camId":"","contentHash":"","input":[]})",
       std::nullopt,
       {"", "", "", "[]"}},
      {"empty object input",
       R"({"shotId":"s","camId":"c","contentHash":"h","input":{}})",
       std::nullopt,
       {"s", "c", "h", "{}"}},
      {"top-level array", R"([{"shotId":"s"}])", "body is not a JSON object"},
      {"bare string", R"("text")", "body is not a JSON object"},
      {"number", "12", "body is not a JSON object"},
      {"empty body", "", "body is not a JSON object"},
      {"not JSON", "shotId=s&camId=c", "body is not a JSON object"},
      {"invalid UTF-8", "{\"shotId\":\"\xff\"}", "body is not a JSON object"},
      {"nested a million deep", deep, "body is not a JSON object"},
      {"input nested beyond the reader's depth", deepObject, "body is not a JSON object"},
      {"shotId a number", R"({"shotId":3,"camId":"c","contentHash":"h","input":{}})",
       "missing or invalid field: shotId"},
      {"keys at the bound", keys(atBound, atBound, atBound), std::nullopt, {atBound, atBound, atBound, "{}"}},
      {"shotId over the bound", keys(overBound, "c", "h"), "field too long: shotId (at most 120 bytes)"},
      {"camId over the bound in two-byte letters", keys("s", accents, "h"),
       "field too long: camId (at most 120 bytes)"},
      {"contentHash over the bound", keys("s", "c", overBound), "field too long: contentHash (at most 120 bytes)"},
      {"shotId over the bound and camId missing", R"({"shotId":")" + overBound + R"("})",
       "field too long: shotId (at most 120 bytes)"},
      {"camId and input missing", R"({"shotId":"s","contentHash":"h"})", "missing or invalid field: camId"},
      {"contentHash null", R"({"shotId":"s","camId":"c","contentHash":null,"input":{}})",
       "missing or invalid field: contentHash"},
      {"input missing", R"({"shotId":"s","camId":"c","contentHash":"h"})", "missing or invalid field: input"},
      {"input null", R"({"shotId":"s","camId":"c","contentHash":"h","input":null})", "missing or invalid field: input"},
      {"input a string", R"({"shotId":"s","camId":"c","contentHash":"h","input":"{}"})",
       "missing or invalid field: input"},
      {"input a number", R"({"shotId":"s","camId":"c","contentHash":"h","input":4})",
       "missing or invalid field: input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error) {
      // Only DecodeError is caught, so any other exception escapes and fails the test.
      try {
        RenderJobSubmission::decode(c.body);
        ADD_FAILURE() << "decoded";
      } catch (const RenderJobSubmission::DecodeError& error) {
        EXPECT_EQ(error.what(), *c.error);
      }
    } else {
      EXPECT_EQ(RenderJobSubmission::decode(c.body), c.expected);
    }
  }
}

TEST(RenderJobSubmissionTest, DecodeErrorsCompareByCaseAndName) {
  using E = RenderJobSubmission::DecodeError;
  EXPECT_EQ(E::missingField("camId"), E::missingField("camId"));
  EXPECT_FALSE(E::missingField("camId") == E::missingField("input"));
  // An empty field name still differs from notAnObject, so equality compares the kind of error and
  // not just the name.
  EXPECT_FALSE(E::missingField("") == E::notAnObject());
  EXPECT_FALSE(E::missingField("shotId") == E::fieldTooLong("shotId"));
  EXPECT_EQ(E::fieldTooLong("shotId").fieldName(), "shotId");
}

TEST(RenderJobStateTest, RawValuesAreTheNames) {
  // Each of the six states must map to a raw name and back to itself.
  for (auto state : {RenderJobState::queued, RenderJobState::loading, RenderJobState::rendering,
                     RenderJobState::encoding, RenderJobState::done, RenderJobState::failed})
    EXPECT_EQ(renderJobStateFromRawValue(rawValue(state)), state);
  EXPECT_EQ(rawValue(RenderJobState::encoding), "encoding");
  // Lookup is case-sensitive and refuses the empty string.
  EXPECT_EQ(renderJobStateFromRawValue("Done"), std::nullopt);
  EXPECT_EQ(renderJobStateFromRawValue(""), std::nullopt);
}

// Id "J-1" with no frame counts, file, mime or error set.
RenderJobRecord record(RenderJobState state) { return {"J-1", "shot", "cam", "hash", state}; }

TEST(RenderWireTest, BodiesByteForByte) {
  RenderJobRecord progressed = record(RenderJobState::rendering);
  progressed.frame = 12;
  progressed.totalFrames = 96;
  progressed.fileURL = "/tmp/x.mp4";
  progressed.mime = "video/mp4";
  RenderJobRecord failed = progressed;
  failed.state = RenderJobState::failed;
  failed.error = "render page failed to load: net::ERR_CONNECTION_REFUSED";
  RenderJobRecord doneRecord = record(RenderJobState::done);
  // Bodies have sorted keys and no whitespace, and unset optional fields are left out. fileURL and
  // mime never appear in status bodies, even when set. An error text with invalid UTF-8 yields an
  // empty body.
  const std::pair<std::string, std::string> cases[] = {
      {RenderWire::ping(true), R"({"api":1,"cache":true,"ok":true})"},
      {RenderWire::ping(false), R"({"api":1,"cache":false,"ok":true})"},
      {RenderWire::cachedDone("A-B"), R"({"cached":true,"jobId":"A-B","state":"done"})"},
      {RenderWire::submitted("A-B"), R"({"jobId":"A-B","state":"queued"})"},
      {RenderWire::status(record(RenderJobState::queued)), R"({"jobId":"J-1","state":"queued"})"},
      {RenderWire::status(doneRecord), R"({"jobId":"J-1","state":"done"})"},
      {RenderWire::status(progressed), R"({"frame":12,"jobId":"J-1","state":"rendering","totalFrames":96})"},
      {RenderWire::status(failed),
       R"({"error":"render page failed to load: net::ERR_CONNECTION_REFUSED","frame":12,"jobId":"J-1","state":"failed","totalFrames":96})"},
      {RenderWire::error("not found"), R"({"error":"not found"})"},
      {RenderWire::error("a \"q\"\n"), R"({"error":"a \"q\"\n"})"},
      {RenderWire::error("\xff"), ""},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(body, expected);
  // {"api":1,"cache":true,"ok":true} counts 32 bytes.
  EXPECT_EQ(RenderWire::ping(true).size(), 32u);
}

struct OriginCase {
  std::optional<std::string> origin;
  bool allowed;
};

TEST(OriginAllowlistTest, AllowsExactlyTheAppsOrigins) {
  const OriginCase cases[] = {
      {std::nullopt, true},
      {"null", true},
      {"quorlin-app://", true},
      {"quorlin-app://anything/at all", true},
      {"https://lumtara.quorlin.com", true},
      {"https://www.lumtara.quorlin.com", true},
      {"http://localhost:5180", true},
      {"http://localhost:5199", true},
      {"HTTP://localhost:5180", false},
      {"http://localhost:5180/", false},
      {"http://localhost:80", false},
      {"http://lumtara.quorlin.com", false},
      {"https://evil.example", false},
      {"", false},
      {"Null", false},
      {"quorlin-app://x\nSet-Cookie: a=b", false},
      {"quorlin-app://\n", false},
      {"quorlin-app://x\r", false},
      {"quorlin-app://x\x7f", false},
      {"null\t", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.value_or("(absent)"));
    EXPECT_EQ(OriginAllowlist::isAllowed(c.origin), c.allowed);
    auto simple = OriginAllowlist::corsHeaders(c.origin, false);
    auto preflight = OriginAllowlist::corsHeaders(c.origin, true);
    // Allow-Origin echoes the origin only when one is present and allowed, while a preflight
    // always carries the methods and headers, even for a refused origin.
    bool echoed = c.origin && c.allowed;
    std::map<std::string, std::string> expected;
    if (echoed) expected["Access-Control-Allow-Origin"] = *c.origin;
    EXPECT_EQ(simple, expected);
    expected["Access-Control-Allow-Methods"] = "GET, POST, OPTIONS";
    expected["Access-Control-Allow-Headers"] = "content-type";
    EXPECT_EQ(preflight, expected);
  }
  EXPECT_EQ(OriginAllowlist::exactOrigins().size(), 4u);
}

}  // namespace
}  // namespace quorlin::render
