/*
 * Tests the Lumtara stub tools through the store fixture, with a fake vision provider in place of
 * the fixture's providers. The planned tools answer a fixed message with status "phase1_stub",
 * whatever their arguments. lumtara_ingest_diagram first checks projectId and a base64 image, then
 * refreshes the providers with now, and answers no_provider, error or ok depending on the fake's
 * state. The fake records the refresh time and what it was sent, so the tests can check that
 * refused calls never reach it. Calls are made both straight to the handlers and over the wire
 * through expectRows.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <stdexcept>

#include "LumtaraStoreFixture.h"
#include "QuorlinAgent/localai/AIError.h"
#include "QuorlinAgent/lumtara/LumtaraStubTools.h"
#include "QuorlinAgent/platform/Error.h"

namespace quorlin::lumtara::testing {
namespace {

// A registry stand-in that records what the ingest asked of it.
class FakeVisionProviders : public LumtaraVisionProviders {
 public:
  // Records the time it was given; tests use its absence to show that argument checks came first.
  void refreshIfStale(platform::Date now) override { refreshedAt = now; }
  bool hasVisionProvider() override { return available; }
  // This fixed reason comes back as the message of a no_provider answer.
  std::string visionUnavailableReason() override { return "Nothing on this Mac or in the cloud can run vision tasks."; }
  Answer runVision(const std::string& prompt, const std::string& image, const std::string& mimeType,
                   std::int64_t maxTokens) override {
    // Records what was sent before any failure is thrown, so a failing call still leaves sent set.
    sent = {prompt, image, mimeType, maxTokens};
    if (failure) std::rethrow_exception(failure);
    // The ok answer reports these three texts as rawText, modelUsed and providerId.
    return {"not json at all", "llava:13b", "ollama:llava:13b"};
  }

  struct Sent {
    std::string prompt, image, mimeType;
    std::int64_t maxTokens;
  };
  // By default a provider is available and runVision does not fail.
  bool available = true;
  std::exception_ptr failure;
  std::optional<platform::Date> refreshedAt;
  std::optional<Sent> sent;
};

class LumtaraStubToolsTest : public LumtaraStoreFixture {
 protected:
  // The fake replaces providers after the base constructor has run. The module is built only on
  // the first call, so it receives the fake.
  LumtaraStubToolsTest() { providers = fake; }
  std::shared_ptr<FakeVisionProviders> fake = std::make_shared<FakeVisionProviders>();
};

TEST_F(LumtaraStubToolsTest, PlannedToolsAnswerTheirStubWhateverTheArguments) {
  const struct {
    const char* tool;
    Json arguments;
    Json expected;
  } cases[] = {
      {"lumtara_list_snapshots",
       {{"sceneId", "S"}, {"limit", 5}},
       {{"sceneId", "S"},
        {"snapshots", Json::array()},
        {"message", "Snapshot history is not yet wired to the local store. Track T2.5."}}},
      {"lumtara_list_snapshots",
       {{"sceneId", 3}},
       {{"sceneId", 3},
        {"snapshots", Json::array()},
        {"message", "Snapshot history is not yet wired to the local store. Track T2.5."}}},
      {"lumtara_rollback_snapshot",
       {{"sceneId", "S"}, {"versionId", 2}},
       {{"message", "Rollback unavailable until snapshot history ships in T2.5."}}},
      {"lumtara_ingest_script",
       {{"projectId", "P"}, {"scriptText", "INT. BARN"}},
       {{"message", "Script ingest returns a plan only in Phase 1; backing lands in Phase 4 (quorlin-manager)."}}},
      {"lumtara_propose_lighting_plan",
       {{"sceneId", "S"}, {"hints", 1}},
       {{"message", "Lighting plan synthesis ships in Phase 4 via quorlin-manager."}}},
      {"lumtara_propose_shotlist",
       Json::object(),
       {{"message", "Shotlist synthesis ships in Phase 4 via quorlin-manager."}}},
  };
  for (const auto& c : cases) {
    Json expected = c.expected;
    // Every stub answer carries status "phase1_stub" alongside its own keys.
    expected["status"] = "phase1_stub";
    EXPECT_EQ(call(c.tool, c.arguments), expected) << c.tool;
  }
  // No planned tool touches the vision providers.
  EXPECT_FALSE(fake->refreshedAt.has_value());
}

TEST_F(LumtaraStubToolsTest, IngestDiagramAnswersOneShapePerOutcome) {
  // The unknown "mode" member is ignored. mimeType, prompt and maxTokens take their defaults,
  // which the checks below show: image/jpeg, the diagram prompt and 1024.
  Json valid = {{"projectId", "P"}, {"imageBase64", "aGk="}, {"mode", "ignored"}};
  Json ok = call("lumtara_ingest_diagram", valid);
  EXPECT_EQ(ok, (Json{{"status", "ok"},
                      {"projectId", "P"},
                      {"providerId", "ollama:llava:13b"},
                      {"modelUsed", "llava:13b"},
                      {"rawText", "not json at all"}}));
  EXPECT_EQ(fake->refreshedAt, now);
  ASSERT_TRUE(fake->sent.has_value());
  // The image is sent decoded, not as base64 text.
  EXPECT_EQ(fake->sent->image, "hi");
  EXPECT_EQ(fake->sent->mimeType, "image/jpeg");
  EXPECT_EQ(fake->sent->prompt, "Describe this blocking diagram. Return JSON with walls, characters, cameras, lights.");
  EXPECT_EQ(fake->sent->maxTokens, 1024);

  // An empty projectId and an empty image are accepted, unlike missing ones; a text mimeType and
  // prompt are passed through.
  call("lumtara_ingest_diagram",
       {{"projectId", ""}, {"imageBase64", ""}, {"mimeType", "image/png"}, {"prompt", "Walls?"}});
  EXPECT_EQ(fake->sent->image, "");
  EXPECT_EQ(fake->sent->mimeType, "image/png");
  EXPECT_EQ(fake->sent->prompt, "Walls?");

  // Only the error's message reaches the answer; its domain and code are not reported.
  fake->failure =
      std::make_exception_ptr(platform::Error(localai::kAIErrorDomain, 3, "transport(\"ollama_vision: HTTP 500\")"));
  EXPECT_EQ(call("lumtara_ingest_diagram", valid),
            (Json{{"status", "error"}, {"message", "transport(\"ollama_vision: HTTP 500\")"}}));

  fake->available = false;
  // sent is cleared first, so its absence afterwards proves that runVision was never called.
  fake->sent.reset();
  EXPECT_EQ(
      call("lumtara_ingest_diagram", valid),
      (Json{{"status", "no_provider"}, {"message", "Nothing on this Mac or in the cloud can run vision tasks."}}));
  EXPECT_FALSE(fake->sent.has_value());
}

TEST_F(LumtaraStubToolsTest, IngestDiagramRefusesBadArgumentsBeforeAnythingElse) {
  // These fail on a missing member, a numeric projectId, a newline, a character outside the base64
  // alphabet, or a length that is not a multiple of four.
  const Json bad[] = {
      Json::object(),
      {{"imageBase64", "aGk="}},
      {{"projectId", 4}, {"imageBase64", "aGk="}},
      {{"projectId", "P"}},
      {{"projectId", "P"}, {"imageBase64", "aGk=\n"}},
      {{"projectId", "P"}, {"imageBase64", "a*k="}},
      {{"projectId", "P"}, {"imageBase64", "aGk"}},
  };
  for (const auto& arguments : bad) {
    EXPECT_EQ(failureOf([&] { call("lumtara_ingest_diagram", arguments); }),
              "lumtara_ingest_diagram: projectId + imageBase64 required")
        << arguments;
  }
  // No bad call reached the refresh, so validation runs before anything touches the providers.
  EXPECT_FALSE(fake->refreshedAt.has_value());

  // With a null registry, valid arguments get no_provider with its own message, while bad
  // arguments still get the same refusal, so the argument check runs first here too.
  LumtaraStubTools without(nullptr);
  auto diagram = [](const Json& arguments) {
    return mcp::readArguments<LumtaraStubTools::DiagramArguments>(arguments);
  };
  EXPECT_EQ(without.ingestDiagram(diagram({{"projectId", "P"}, {"imageBase64", "aGk="}})),
            (Json{{"status", "no_provider"}, {"message", "Local AI registry is unavailable for Lumtara tools"}}));
  EXPECT_EQ(failureOf([&] {
              without.ingestDiagram(diagram({{"projectId", "P"}}));
            }),
            "lumtara_ingest_diagram: projectId + imageBase64 required");
}

// Over the wire: with their required members present the planned tools answer whatever the
// types, echoing a scene id of any type; the ingest reads a mime type or prompt that is no text as
// its default, and refuses in its own words, before anything else, whatever it cannot send.
TEST_F(LumtaraStubToolsTest, ArgumentsAreReadByTheirOwnRules) {
  // Builds a stub answer by adding status and message to any extra keys the row expects.
  auto stub = [](const char* message, Json extra = Json::object()) {
    extra["status"] = "phase1_stub";
    extra["message"] = message;
    return extra;
  };
  const char* snapshots = "Snapshot history is not yet wired to the local store. Track T2.5.";
  const std::string refusal = "lumtara_ingest_diagram: projectId + imageBase64 required";
  // The last three rows are built by strictRow, each naming the member its tool requires.
  const std::vector<ArgumentRow> rows = {
      {"a numeric scene id is echoed",
       "lumtara_list_snapshots",
       {{"sceneId", 3}, {"limit", "five"}},
       stub(snapshots, {{"sceneId", 3}, {"snapshots", Json::array()}})},
      {"an object scene id is echoed",
       "lumtara_list_snapshots",
       {{"sceneId", {{"a", 1}}}, {"limit", -1}},
       stub(snapshots, {{"sceneId", {{"a", 1}}}, {"snapshots", Json::array()}})},
      {"a text version",
       "lumtara_rollback_snapshot",
       {{"sceneId", 1}, {"versionId", "v2"}},
       stub("Rollback unavailable until snapshot history ships in T2.5.")},
      {"a numeric project and script",
       "lumtara_ingest_script",
       {{"projectId", 5}, {"scriptText", 1}, {"scriptUrl", Json::array()}},
       stub("Script ingest returns a plan only in Phase 1; backing lands in Phase 4 (quorlin-manager).")},
      {"a null scene id",
       "lumtara_propose_lighting_plan",
       {{"sceneId", nullptr}, {"hints", Json::array()}},
       stub("Lighting plan synthesis ships in Phase 4 via quorlin-manager.")},
      {"nothing of the right type",
       "lumtara_propose_shotlist",
       {{"sceneId", 4}, {"scriptText", true}},
       stub("Shotlist synthesis ships in Phase 4 via quorlin-manager.")},
      {"a mime type, prompt and mode that are no text",
       "lumtara_ingest_diagram",
       {{"projectId", "P"}, {"imageBase64", "aGk="}, {"mimeType", 5}, {"prompt", 3}, {"mode", 7}},
       {{"status", "ok"},
        {"projectId", "P"},
        {"providerId", "ollama:llava:13b"},
        {"modelUsed", "llava:13b"},
        {"rawText", "not json at all"}}},
      strictRow("no scene id", "lumtara_list_snapshots", {{"limit", 5}}, "sceneId"),
      strictRow("no version", "lumtara_rollback_snapshot", {{"sceneId", "S"}}, "versionId"),
      strictRow("no project", "lumtara_ingest_script", {{"scriptText", "INT. BARN"}}, "projectId"),
  };
  // The seed is an empty object; these tools do not read or change the stored scene.
  expectRows(Json::object(), rows);
  // The last ingest row sent a non-text mimeType and prompt, and the fake shows that the defaults
  // went out instead.
  ASSERT_TRUE(fake->sent.has_value());
  EXPECT_EQ(fake->sent->mimeType, "image/jpeg");
  EXPECT_EQ(fake->sent->prompt, "Describe this blocking diagram. Return JSON with walls, characters, cameras, lights.");

  // Cleared so that the refused rows can show they never caused a refresh.
  fake->refreshedAt.reset();
  // A numeric image and an image outside base64 are refused in the tool's own words, just like
  // missing members.
  const std::vector<ArgumentRow> refused = {
      toolRefusal("no arguments", "lumtara_ingest_diagram", Json::object(), refusal),
      toolRefusal("no project", "lumtara_ingest_diagram", {{"imageBase64", "aGk="}}, refusal),
      toolRefusal("a numeric project", "lumtara_ingest_diagram", {{"projectId", 4}, {"imageBase64", "aGk="}}, refusal),
      toolRefusal("no image", "lumtara_ingest_diagram", {{"projectId", "P"}}, refusal),
      toolRefusal("a numeric image", "lumtara_ingest_diagram", {{"projectId", "P"}, {"imageBase64", 7}}, refusal),
      toolRefusal("an image outside base64", "lumtara_ingest_diagram", {{"projectId", "P"}, {"imageBase64", "a*k="}},
                  refusal),
  };
  expectRows(Json::object(), refused);
  EXPECT_FALSE(fake->refreshedAt.has_value());
}

}  // namespace
}  // namespace quorlin::lumtara::testing
