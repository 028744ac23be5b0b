/*
 * Checks how RegistryLocalAITabProviders turns a LocalAIProviders snapshot into tab rows. The
 * first test feeds the static convert a table of snapshots. Each snapshot pairs probed models and
 * already built fake providers with the rows it must yield. The test also checks that the probe
 * time and Ollama availability pass through unchanged and that the supported task list stays the
 * same. The second test drives snapshot() through the registry getter: a getter returning null
 * gives an empty snapshot, and a real registry is probed again on every call.
 */
#include <gtest/gtest.h>

#include "Fakes.h"
#include "QuorlinAgent/localai/LocalAIProviders.h"
#include "QuorlinAgent/localai/RegistryLocalAITabProviders.h"

namespace quorlin::localai {
namespace {

using Row = LocalAIProviderInfo;
using Set = std::set<AICapability>;

// Wraps a FakeProvider of the given id and capabilities; the expected rows pick providers by
// exactly these ids.
std::shared_ptr<const LocalAIProvider> provider(const std::string& id, Set capabilities) {
  return std::make_shared<testing::FakeProvider>(id, std::move(capabilities));
}

// In the last case the snapshot's first flag is false, and its listed model yields no row. Two
// clip providers sharing one id also give a single row.
TEST(RegistryTabAdapter, RowsFollowTheModelsAndTheProvidersBuilt) {
  const Set text{AICapability::textGenerate}, vision{AICapability::visionAnalyze};
  struct Case {
    const char* name;
    LocalAISnapshot snapshot;
    std::vector<Row> rows;
  } cases[] = {
      {"both capabilities",
       {true,
        {{"llava", {"completion", "vision"}, false}},
        false,
        std::nullopt,
        {provider("ollama_text:llava", text), provider("ollama_vision:llava", vision)}},
       {{"ollama:llava",
         "llava",
         "Ollama",
         {{LocalAITask::parse, "ollama_text:llava"},
          {LocalAITask::generate, "ollama_text:llava"},
          {LocalAITask::vision, "ollama_vision:llava"}},
         false,
         false}}},
      {"embedding names",
       {true,
        {{"nomic-embed", {}, false}, {"embed-llava", {}, false}},
        false,
        std::nullopt,
        {provider("ollama_vision:embed-llava", vision)}},
       {{"ollama:nomic-embed", "nomic-embed", "Ollama", {}, false, true},
        {"ollama:embed-llava",
         "embed-llava",
         "Ollama",
         {{LocalAITask::vision, "ollama_vision:embed-llava"}},
         false,
         false}}},
      {"reported capabilities without completion or vision",
       {true, {{"llama3", {"tools"}, false}}, false, std::nullopt, {}},
       {{"ollama:llama3", "llama3", "Ollama", {}, false, true}}},
      {"cloud model, no providers built",
       {true, {{"gpt-oss:120b-cloud", {"completion"}, true}}, false, std::nullopt, {}},
       {{"ollama:gpt-oss:120b-cloud", "gpt-oss:120b-cloud", "Ollama", {}, true, false}}},
      {"clip-analysis once, after the models",
       {false,
        {{"ignored", {}, false}},
        true,
        "/bin/clip-analyze",
        {provider("clip_analyze_vision", vision), provider("clip_analyze_vision", vision)}},
       {{"clip-analyze",
         "clip-analyze",
         "clip-analyze",
         {{LocalAITask::vision, "clip_analyze_vision"}},
         false,
         false}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table leaves the probe time unset, so each case stamps one here and the copy can be
    // checked.
    c.snapshot.probedAt = platform::Date(std::chrono::seconds(42));
    auto converted = RegistryLocalAITabProviders::convert(c.snapshot);
    EXPECT_EQ(converted.providers, c.rows);
    EXPECT_EQ(converted.probedAt, c.snapshot.probedAt);
    EXPECT_EQ(converted.ollamaRunning, c.snapshot.ollamaAvailable);
    // The task list is these three tasks in this order for every case, whatever the models offer.
    EXPECT_EQ(converted.supportedTasks,
              (std::vector<LocalAITask>{LocalAITask::vision, LocalAITask::parse, LocalAITask::generate}));
  }
}

TEST(RegistryTabAdapter, EverySnapshotProbesAgainAndNoRegistryGivesAnEmptyOne) {
  auto now = platform::Date(std::chrono::seconds(77));
  // With no registry, the time comes from the clock handed to the adapter.
  RegistryLocalAITabProviders none([] { return nullptr; }, [&] { return now; });
  auto empty = none.snapshot();
  EXPECT_TRUE(empty.providers.empty());
  EXPECT_EQ(empty.probedAt, now);
  EXPECT_FALSE(empty.ollamaRunning);
  EXPECT_EQ(empty.supportedTasks.size(), 3u);

  int probes = 0;
  // The probe function counts its calls and reports Ollama up with one completion model, so each
  // probe yields one row.
  auto registry = std::make_shared<LocalAIProviders>(
      std::make_shared<testing::FakePreferences>(), nullptr, std::make_shared<AICallLog>(1, nullptr),
      [&] {
        ++probes;
        return LocalAIProviders::ProbeResults{{true, {{"llama3", {"completion"}, false}}}, {}};
      },
      nullptr, 11434, [&] { return now; });
  // Only the getter is given here, so the expected time comes from the registry's own clock.
  RegistryLocalAITabProviders adapter([registry] { return registry; });
  for (int i = 1; i <= 2; ++i) {
    auto snapshot = adapter.snapshot();
    // The count rises with each call, which shows that snapshot() probes anew rather than reusing
    // the last result.
    EXPECT_EQ(probes, i);
    ASSERT_EQ(snapshot.providers.size(), 1u);
    EXPECT_EQ(snapshot.providers[0].pickIDs.at(LocalAITask::generate), "ollama_text:llama3");
    EXPECT_EQ(snapshot.probedAt, now);
  }
}

}  // namespace
}  // namespace quorlin::localai
