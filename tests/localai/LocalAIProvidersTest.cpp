/*
 * Tests the registry that chooses an AI provider for each task: how a probe fills its snapshot,
 * when that snapshot counts as stale, and how the user's pick, the cloud-fallback switch and each
 * provider's capabilities combine into a choice or a one-sentence refusal. It also covers how
 * probe results become providers and how runAndLog times, logs and rethrows each run.
 * RegistryFixture wires the registry to fake preferences, a fake cloud provider, a call log that
 * writes into a line capture, a manual clock, a counting probe and a recording session. Tests
 * either call refresh, so the probe hands back probeAnswer, or install a snapshot directly.
 */
#include <gtest/gtest.h>

#include "Fakes.h"
#include "QuorlinAgent/localai/ClipAnalyzeVisionProvider.h"
#include "QuorlinAgent/localai/LocalAIProviders.h"
#include "QuorlinAgent/localai/OllamaTextProvider.h"
#include "QuorlinAgent/localai/OllamaVisionProvider.h"
#include "support/LogCapture.h"

namespace quorlin::localai {
namespace {

using testing::FakePreferences;
using testing::FakeProvider;
using testing::ManualClock;
using Set = std::set<AICapability>;

const Set kText{AICapability::textGenerate};
const Set kVision{AICapability::visionAnalyze};
// None of the three sets holds embedding, so no provider built from them can serve the embed cases
// below.
const Set kCloud{AICapability::textGenerate, AICapability::visionAnalyze};

struct RegistryFixture : ::testing::Test {
  std::shared_ptr<FakePreferences> preferences = std::make_shared<FakePreferences>();
  std::shared_ptr<FakeProvider> cloud = std::make_shared<FakeProvider>("cloud_fallback", kCloud);
  quorlin::testing::LogCapture lines;
  // The log passes each record on to the line capture, so a test can compare emitted lines against
  // stored records.
  std::shared_ptr<AICallLog> log = std::make_shared<AICallLog>(10, lines.function());
  ManualClock clock;
  // Counts probe calls; tests read it to tell whether a refresh or a run actually probed.
  std::atomic<int> probes{0};
  // Handed back by every probe; until a test assigns it, it stays default-constructed.
  LocalAIProviders::ProbeResults probeAnswer;
  // The registry's Ollama session: every request its providers send, answered as Ollama would.
  std::vector<std::string> sent;
  // Every request is recorded as method plus URL and answered 200 with a body whose response field
  // is hello, whatever was asked.
  platform::SendFunction session = [this](const platform::HttpRequest& request) {
    sent.push_back(request.method + " " + request.url);
    return platform::HttpResponse{200, {}, R"({"response":"hello"})", request.url};
  };
  std::unique_ptr<LocalAIProviders> registry;

  void SetUp() override {
    // The probe lambda counts itself before answering; 11434 is the port the providers' Ollama
    // URLs are built from, as the URL checked in the session test shows.
    registry = std::make_unique<LocalAIProviders>(
        preferences, cloud, log,
        [this] {
          ++probes;
          return probeAnswer;
        },
        session, 11434, clock.function());
  }

  void install(std::vector<std::shared_ptr<const LocalAIProvider>> providers) {
    // Bypasses the probe: the snapshot is dated at the clock's current reading, so at that reading
    // it is not stale and runAndLog uses these providers without probing.
    LocalAISnapshot snapshot;
    snapshot.providers = std::move(providers);
    snapshot.probedAt = clock.now();
    registry->installSnapshotForTesting(std::move(snapshot));
  }
};

// Construction neither probes nor builds providers; the snapshot starts at kDistantPast, so a
// first runAndLog probes, as the last test shows.
TEST_F(RegistryFixture, AFreshRegistryIsEmptyAndDatedInTheDistantPast) {
  auto snapshot = registry->snapshot();
  EXPECT_EQ(snapshot.probedAt, kDistantPast);
  EXPECT_TRUE(snapshot.providers.empty());
  EXPECT_FALSE(snapshot.ollamaAvailable);
  EXPECT_FALSE(snapshot.clipAnalyzeAvailable);
  EXPECT_EQ(probes, 0);
}

TEST_F(RegistryFixture, RefreshesOnlyWhenMoreThanSixtySecondsOld) {
  // refresh probes unconditionally and stamps the snapshot with the clock's current time.
  registry->refresh();
  EXPECT_EQ(probes, 1);
  auto probedAt = registry->snapshot().probedAt;
  EXPECT_EQ(probedAt, clock.now());
  struct Case {
    std::chrono::milliseconds age;
    int probesAfter;
  } cases[] = {{std::chrono::milliseconds(-5000), 1},
               {std::chrono::milliseconds(0), 1},
               {std::chrono::milliseconds(60000), 1},
               {std::chrono::milliseconds(60001), 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age.count());
    // Ages are offsets from that stamp, and the probe count is cumulative: a negative age, zero
    // and exactly 60000 ms all leave it at 1, and only 60001 ms probes, so staleness means
    // strictly more than a minute old.
    registry->refreshIfStale(probedAt + c.age);
    EXPECT_EQ(probes, c.probesAfter);
  }
}

TEST_F(RegistryFixture, ChoosesFromPicksWithTheCloudAsFallback) {
  auto text = std::make_shared<FakeProvider>("ollama_text:llama3", kText);
  auto vision = std::make_shared<FakeProvider>("ollama_vision:llava", kVision);
  // Two providers share the id dup; only the second one can see images.
  auto sameIDNoVision = std::make_shared<FakeProvider>("dup", kText);
  auto sameIDVision = std::make_shared<FakeProvider>("dup", kVision);
  install({text, vision, sameIDNoVision, sameIDVision});

  // With no pick the cloud is chosen even with the switch off, except for embed. A pick is used
  // when an installed provider with that id can serve the task. A pick that is missing or can't
  // serve the task falls back to the cloud only when the switch is on, and otherwise gives no
  // provider. Embed gets nothing in every case. For dup, the first match lacks vision and is
  // passed over, so the lookup goes on to the second rather than stopping at the first id match.
  struct Case {
    const char* name;
    AITask task;
    std::optional<std::string> pick;
    bool cloudSwitch;
    std::shared_ptr<const LocalAIProvider> expected;
  } cases[] = {
      {"no pick, switch off: the cloud", AITask::generate, std::nullopt, false, cloud},
      {"no pick for vision: the cloud", AITask::vision, std::nullopt, true, cloud},
      {"pick running", AITask::parse, "ollama_text:llama3", false, text},
      {"vision pick running", AITask::vision, "ollama_vision:llava", false, vision},
      {"text provider picked for vision, switch on", AITask::vision, "ollama_text:llama3", true, cloud},
      {"text provider picked for vision, switch off", AITask::vision, "ollama_text:llama3", false, nullptr},
      {"same id twice, the first cannot serve", AITask::vision, "dup", false, sameIDVision},
      {"pick not running, switch on", AITask::generate, "ollama_text:gone", true, cloud},
      {"pick not running, switch off", AITask::generate, "ollama_text:gone", false, nullptr},
      {"embed, no pick", AITask::embed, std::nullopt, true, nullptr},
      {"embed, pick", AITask::embed, "ollama_text:llama3", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Picks are cleared first so one case's pick can't leak into the next.
    preferences->picks.clear();
    if (c.pick) preferences->picks[c.task] = *c.pick;
    preferences->cloudFallback = c.cloudSwitch;
    EXPECT_EQ(registry->provider(c.task), c.expected);
  }
}

TEST_F(RegistryFixture, ExplainsInOneSentence) {
  struct Case {
    AITask task;
    std::optional<std::string> pick;
    std::string reason;
  } cases[] = {
      {AITask::vision, std::nullopt, "Nothing on this Mac or in the cloud can run vision tasks."},
      {AITask::embed, std::nullopt, "Nothing on this Mac or in the cloud can run embed tasks."},
      {AITask::generate, "ollama_text:qwen2.5:7b",
       "qwen2.5:7b is chosen for generate in Settings > Local AI but isn't running. Open Ollama, choose another "
       "model, or turn on Use cloud when local unavailable."},
      {AITask::vision, "clip_analyze_vision",
       "clip_analyze_vision is chosen for vision in Settings > Local AI but isn't running. Open Ollama, choose "
       "another model, or turn on Use cloud when local unavailable."},
  };
  // The reason names the picked model through modelName: qwen2.5:7b from ollama_text:qwen2.5:7b,
  // while clip_analyze_vision, which has no colon, appears whole.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    preferences->picks.clear();
    if (c.pick) preferences->picks[c.task] = *c.pick;
    // Each reason is checked with the switch both on and off, so the sentence depends only on the
    // task and the pick.
    for (bool on : {true, false}) {
      preferences->cloudFallback = on;
      EXPECT_EQ(registry->unavailableReason(c.task), c.reason);
    }
  }
  EXPECT_EQ(LocalAIProviders::modelName("cloud_fallback"), "cloud_fallback");
  // modelName cuts only at the first colon, so a model name that itself holds a colon survives:
  // ollama_text:a:b gives a:b.
  EXPECT_EQ(LocalAIProviders::modelName("ollama_text:a:b"), "a:b");
}

TEST_F(RegistryFixture, BuildsProvidersInModelOrderWithClipAnalysisLast) {
  // llava:7b reports completion and vision, so it yields a text provider and then a vision
  // provider, in that order. nomic-embed-text reports nothing and its name marks it
  // embedding-only, so it yields none. gpt-oss:20b-cloud, with its third field true, still yields
  // a text provider from completion. moondream reports nothing and its name alone yields both. The
  // clip provider comes last.
  OllamaProbeResult ollama{true,
                           {{"llava:7b", {"completion", "vision", "thinking"}, false},
                            {"nomic-embed-text", {}, false},
                            {"gpt-oss:20b-cloud", {"completion"}, true},
                            {"moondream", {}, false}}};
  auto built = LocalAIProviders::buildSnapshot(ollama, {true, "/opt/clip-analyze"}, clock.now(), nullptr, 11434);
  std::vector<std::string> ids;
  for (const auto& provider : built.providers) ids.push_back(provider->id());
  EXPECT_EQ(ids,
            (std::vector<std::string>{"ollama_text:llava:7b", "ollama_vision:llava:7b", "ollama_text:gpt-oss:20b-cloud",
                                      "ollama_text:moondream", "ollama_vision:moondream", "clip_analyze_vision"}));
  auto* text = dynamic_cast<const OllamaTextProvider*>(built.providers[0].get());
  ASSERT_NE(text, nullptr);
  // thinks comes from the thinking capability that llava:7b reported.
  EXPECT_TRUE(text->thinks());
  auto* clip = dynamic_cast<const ClipAnalyzeVisionProvider*>(built.providers.back().get());
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(clip->binaryPath(), "/opt/clip-analyze");
  // The clip provider gets an ollama vision backend and a 120-second timeout, with its path taken
  // from the clip probe result.
  EXPECT_EQ(clip->visionBackend(), "ollama");
  EXPECT_EQ(clip->timeoutSeconds(), 120.0);
  EXPECT_EQ(built.ollamaModels, ollama.models);
  EXPECT_EQ(built.clipAnalyzeBinaryPath, "/opt/clip-analyze");

  ollama.available = false;
  // With Ollama unavailable and no clip binary nothing is built, yet ollamaModels still holds the
  // four models the probe listed.
  auto none = LocalAIProviders::buildSnapshot(ollama, {false, std::nullopt}, clock.now(), nullptr, 11434);
  EXPECT_TRUE(none.providers.empty());
  EXPECT_EQ(none.ollamaModels.size(), 4u);  // kept as the probe said, not used
}

// The session is the registry's owner's: the providers a probe finds send through it, never
// through one of their own.
TEST_F(RegistryFixture, TheProvidersOfAProbeSendThroughTheRegistrysSession) {
  // The full probe path: one completion model is refreshed into an Ollama text provider, which is
  // then picked for generate.
  probeAnswer = {OllamaProbeResult{true, {{"llama3", {"completion"}, false}}}, ClipAnalyzeProbeResult{}};
  registry->refresh();
  preferences->picks = {{AITask::generate, "ollama_text:llama3"}};
  EXPECT_EQ(registry->runAndLog(AICall::text("hi", AITask::generate, 10)).text, "hello");
  // The fixture session saw exactly one request, a POST to /api/generate on the loopback address
  // at the registry's port, and its fixed reply became the result text.
  EXPECT_EQ(sent, std::vector<std::string>{"POST http://127.0.0.1:11434/api/generate"});
}

TEST_F(RegistryFixture, RunAndLogProbesFirstThenRecordsEachRun) {
  // Each fake advances the manual clock while it runs, so the registry's measured duration is
  // exact: 1532 ms here and 2999 µs below.
  auto slow = std::make_shared<FakeProvider>("ollama_text:llama3", kText, [this](const AICall&) {
    clock.advance(std::chrono::milliseconds(1532));
    return AIResult{"hello", "llama3", "ollama_text:llama3", 3, 4};
  });
  auto failing = std::make_shared<FakeProvider>("ollama_vision:llava", kVision, [this](const AICall&) -> AIResult {
    clock.advance(std::chrono::microseconds(2999));
    throw AIError::transport("ollama_vision: HTTP 500, boom\nlocalai: forged");
  });
  // The probe finds Ollama with no models; install then replaces that empty provider list with the
  // two fakes.
  probeAnswer = {OllamaProbeResult{true, {}}, ClipAnalyzeProbeResult{}};
  registry->refresh();  // dated now, so the runs below do not probe again
  install({slow, failing});
  preferences->picks = {{AITask::generate, slow->id()}, {AITask::vision, failing->id()}};

  EXPECT_EQ(registry->runAndLog(AICall::text("hi", AITask::generate, 10)),
            (AIResult{"hello", "llama3", "ollama_text:llama3", 3, 4}));
  try {
    registry->runAndLog(AICall::vision("look", "img", "image/png", 5));
    ADD_FAILURE() << "no error";
  } catch (const AIError& error) {
    EXPECT_EQ(error, AIError::transport("ollama_vision: HTTP 500, boom\nlocalai: forged"));
  }
  EXPECT_EQ(probes, 1);
  // Records come newest first, so records[0] is the failed vision run. Each record is stamped when
  // its run ends: the first at the reading before the second run's 2999 µs, the second at the
  // final reading. Durations are whole milliseconds, truncated, so 2999 µs becomes 2.
  auto records = log->snapshot();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1], (AICallRecord{clock.now() - std::chrono::microseconds(2999), "ollama_text:llama3",
                                      AITask::generate, 1532, true, std::nullopt}));
  // A failed record holds the error's textual form with the newline written as backslash-n. The
  // capture shows exactly two lines for two records, so a newline inside a provider message does
  // not produce an extra log line.
  EXPECT_EQ(records[0], (AICallRecord{clock.now(), "ollama_vision:llava", AITask::vision, 2, false,
                                      std::string(R"(transport("ollama_vision: HTTP 500, boom\nlocalai: forged"))")}));
  EXPECT_EQ(lines.lines().size(), 2u);
}

TEST_F(RegistryFixture, NothingToRunFailsWithTheReasonAndRecordsNothing) {
  // The pick names a provider that no snapshot holds and the switch is off, so nothing can serve
  // parse.
  preferences->picks = {{AITask::parse, "ollama_text:gone"}};
  preferences->cloudFallback = false;
  try {
    registry->runAndLog(AICall::text("x", AITask::parse, 1));
    ADD_FAILURE() << "no error";
  } catch (const AIError& error) {
    // The thrown error is providerUnavailable carrying the same sentence that unavailableReason
    // gives.
    EXPECT_EQ(error, AIError::providerUnavailable(registry->unavailableReason(AITask::parse)));
  }
  EXPECT_THROW(registry->runAndLog(AICall::embed("x")), AIError);
  EXPECT_EQ(probes, 1);  // the first call probed; the second found the snapshot fresh
  // Refusals are neither stored in the call log nor written as lines, and the cloud fake never
  // runs.
  EXPECT_TRUE(log->snapshot().empty());
  EXPECT_TRUE(lines.lines().empty());
  EXPECT_EQ(cloud->runs, 0);
}

}  // namespace
}  // namespace quorlin::localai
