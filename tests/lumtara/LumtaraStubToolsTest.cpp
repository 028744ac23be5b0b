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
  void refreshIfStale(platform::Date now) override { refreshedAt = now; }
  bool hasVisionProvider() override { return available; }
  std::string visionUnavailableReason() override { return "Nothing on this Mac or in the cloud can run vision tasks."; }
  Answer runVision(const std::string& prompt, const std::string& image, const std::string& mimeType,
                   std::int64_t maxTokens) override {
    sent = {prompt, image, mimeType, maxTokens};
    if (failure) std::rethrow_exception(failure);
    return {"not json at all", "llava:13b", "ollama:llava:13b"};
  }

  struct Sent {
    std::string prompt, image, mimeType;
    std::int64_t maxTokens;
  };
  bool available = true;
  std::exception_ptr failure;
  std::optional<platform::Date> refreshedAt;
  std::optional<Sent> sent;
};

class LumtaraStubToolsTest : public LumtaraStoreFixture {
 protected:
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
       Json::object(),
       {{"sceneId", ""},
        {"snapshots", Json::array()},
        {"message", "Snapshot history is not yet wired to the local store. Track T2.5."}}},
      {"lumtara_list_snapshots",
       {{"sceneId", 3}},
       {{"sceneId", 3},
        {"snapshots", Json::array()},
        {"message", "Snapshot history is not yet wired to the local store. Track T2.5."}}},
      {"lumtara_rollback_snapshot",
       Json::object(),
       {{"message", "Rollback unavailable until snapshot history ships in T2.5."}}},
      {"lumtara_ingest_script",
       {{"projectId", "P"}, {"scriptText", "INT. BARN"}},
       {{"message", "Script ingest returns a plan only in Phase 1; backing lands in Phase 4 (quorlin-manager)."}}},
      {"lumtara_propose_lighting_plan",
       {{"hints", 1}},
       {{"message", "Lighting plan synthesis ships in Phase 4 via quorlin-manager."}}},
      {"lumtara_propose_shotlist",
       Json::object(),
       {{"message", "Shotlist synthesis ships in Phase 4 via quorlin-manager."}}},
  };
  for (const auto& c : cases) {
    Json expected = c.expected;
    expected["status"] = "phase1_stub";
    EXPECT_EQ(call(c.tool, c.arguments), expected) << c.tool;
  }
  EXPECT_FALSE(fake->refreshedAt.has_value());
}

TEST_F(LumtaraStubToolsTest, IngestDiagramAnswersOneShapePerOutcome) {
  Json valid = {{"projectId", "P"}, {"imageBase64", "aGk="}, {"mode", "ignored"}};
  Json ok = call("lumtara_ingest_diagram", valid);
  EXPECT_EQ(ok, (Json{{"status", "ok"},
                      {"projectId", "P"},
                      {"providerId", "ollama:llava:13b"},
                      {"modelUsed", "llava:13b"},
                      {"rawText", "not json at all"}}));
  EXPECT_EQ(fake->refreshedAt, now);
  ASSERT_TRUE(fake->sent.has_value());
  EXPECT_EQ(fake->sent->image, "hi");
  EXPECT_EQ(fake->sent->mimeType, "image/jpeg");
  EXPECT_EQ(fake->sent->prompt, "Describe this blocking diagram. Return JSON with walls, characters, cameras, lights.");
  EXPECT_EQ(fake->sent->maxTokens, 1024);

  call("lumtara_ingest_diagram",
       {{"projectId", ""}, {"imageBase64", ""}, {"mimeType", "image/png"}, {"prompt", "Walls?"}});
  EXPECT_EQ(fake->sent->image, "");
  EXPECT_EQ(fake->sent->mimeType, "image/png");
  EXPECT_EQ(fake->sent->prompt, "Walls?");

  fake->failure =
      std::make_exception_ptr(platform::Error(localai::kAIErrorDomain, 3, "transport(\"ollama_vision: HTTP 500\")"));
  EXPECT_EQ(call("lumtara_ingest_diagram", valid),
            (Json{{"status", "error"}, {"message", "transport(\"ollama_vision: HTTP 500\")"}}));

  fake->available = false;
  fake->sent.reset();
  EXPECT_EQ(
      call("lumtara_ingest_diagram", valid),
      (Json{{"status", "no_provider"}, {"message", "Nothing on this Mac or in the cloud can run vision tasks."}}));
  EXPECT_FALSE(fake->sent.has_value());
}

TEST_F(LumtaraStubToolsTest, IngestDiagramRefusesBadArgumentsBeforeAnythingElse) {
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
  EXPECT_FALSE(fake->refreshedAt.has_value());

  LumtaraStubTools without(nullptr);
  EXPECT_EQ(without.ingestDiagram({{"projectId", "P"}, {"imageBase64", "aGk="}}),
            (Json{{"status", "no_provider"}, {"message", "Local AI registry is unavailable for Lumtara tools"}}));
  EXPECT_EQ(failureOf([&] {
              without.ingestDiagram({{"projectId", "P"}});
            }),
            "lumtara_ingest_diagram: projectId + imageBase64 required");
}

}  // namespace
}  // namespace quorlin::lumtara::testing
