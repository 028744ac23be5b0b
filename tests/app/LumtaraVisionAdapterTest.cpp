/*
 * Checks that the vision adapter runs its calls through a provider registry. A stub preference
 * source names the provider, a stub provider echoes what reached it, and the registry's call log
 * records the run. The test first picks a provider absent from the installed snapshot, then one
 * present in it.
 */
#include <gtest/gtest.h>

#include "QuorlinAgent/app/LumtaraVisionAdapter.h"
#include "QuorlinAgent/localai/AIError.h"

namespace quorlin::app {
namespace {

class VisionPick : public localai::AIPreferencesProviding {
 public:
  std::optional<std::string> pick;
  // The same pick is returned for every task, vision included.
  std::optional<std::string> preferredProviderID(localai::AITask) const override { return pick; }
  bool cloudFallbackEnabled() const override { return false; }
};

class EchoVision : public localai::LocalAIProvider {
 public:
  const std::string& id() const override { return id_; }
  const std::set<localai::AICapability>& capabilities() const override { return capabilities_; }
  localai::AIResult run(const localai::AICall& call) const override {
    // The text joins prompt, MIME type and token limit, so the test can see each reached the
    // provider. The call must carry a MIME type because it is dereferenced.
    return {call.prompt + " " + *call.imageMimeType + " " + std::to_string(call.maxTokens), "echo", id_, 1, 2};
  }

 private:
  std::string id_ = "ollama_vision:echo";
  std::set<localai::AICapability> capabilities_{localai::AICapability::visionAnalyze};
};

TEST(LumtaraVisionAdapter, RunsVisionCallsThroughTheRegistryAndItsLog) {
  auto preferences = std::make_shared<VisionPick>();
  auto log = std::make_shared<localai::AICallLog>(10, nullptr);
  auto registry = std::make_shared<localai::LocalAIProviders>(
      preferences, nullptr, log, [] { return localai::LocalAIProviders::ProbeResults{}; }, nullptr, 11434);
  localai::LocalAISnapshot snapshot;
  snapshot.providers = {std::make_shared<EchoVision>()};
  snapshot.probedAt = platform::systemNow() + std::chrono::hours(1);
  registry->installSnapshotForTesting(snapshot);
  LumtaraVisionAdapter adapter(registry);

  // The picked id is not among the snapshot's providers, so the adapter reports none and runVision
  // throws providerUnavailable.
  preferences->pick = "ollama_vision:gone";
  EXPECT_FALSE(adapter.hasVisionProvider());
  EXPECT_EQ(adapter.visionUnavailableReason(), registry->unavailableReason(localai::AITask::vision));
  try {
    adapter.runVision("p", "img", "image/png", 1024);
    ADD_FAILURE() << "no error";
  } catch (const localai::AIError& error) {
    EXPECT_EQ(error.kind(), localai::AIError::Kind::providerUnavailable);
  }

  preferences->pick = "ollama_vision:echo";
  EXPECT_TRUE(adapter.hasVisionProvider());
  auto answer = adapter.runVision("p", "img", "image/png", 1024);
  // Built as "p" + " image/png" + " 1024" by the echo provider.
  EXPECT_EQ(answer.text, "p image/png 1024");
  EXPECT_EQ(answer.modelUsed, "echo");
  EXPECT_EQ(answer.providerID, "ollama_vision:echo");
  // Only the successful run appears in the log, so the earlier unavailable call left no entry.
  ASSERT_EQ(log->snapshot().size(), 1u);
  EXPECT_TRUE(log->snapshot()[0].ok);
}

}  // namespace
}  // namespace quorlin::app
